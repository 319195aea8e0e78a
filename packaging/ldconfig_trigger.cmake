# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS). CPack gives a package of
# shared libraries a postinst and a postrm that call ldconfig; Debian's library packages
# activate dpkg's ldconfig trigger instead, which runs it once for a whole installation. Here
# those two scripts give way to a triggers file. Only the control member changes: the package's
# files and their checksums stay as CPack wrote them.
find_program(KEYGLOW_AR ar REQUIRED)
find_program(KEYGLOW_TAR tar REQUIRED)
find_program(KEYGLOW_GZIP gzip REQUIRED)

# CPack's scripts, byte for byte; anything else in them is not ours to drop.
set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${work} RESULT_VARIABLE status
        ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "ldconfig_trigger: ${ARGN}: ${status} ${error}")
    endif()
endfunction()

foreach(deb ${CPACK_PACKAGE_FILES})
    set(work ${deb}.members)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work}/control)
    run(${KEYGLOW_AR} x ${deb})
    if(NOT EXISTS ${work}/control.tar.gz OR NOT EXISTS ${work}/data.tar.gz)
        message(FATAL_ERROR "ldconfig_trigger: ${deb}: not a control.tar.gz and data.tar.gz")
    endif()
    run(${KEYGLOW_TAR} -xzf control.tar.gz -C control)
    set(scripts)
    foreach(script postinst postrm)
        if(EXISTS ${work}/control/${script})
            file(READ ${work}/control/${script} text)
            if(NOT text STREQUAL "${ldconfig_${script}}")
                message(FATAL_ERROR "ldconfig_trigger: ${deb}: its ${script} does more than "
                    "call ldconfig:\n${text}")
            endif()
            list(APPEND scripts ${script})
        endif()
    endforeach()
    if(scripts)
        file(REMOVE ${work}/control/postinst ${work}/control/postrm)
        file(WRITE ${work}/control/triggers "activate-noawait ldconfig\n")
        file(GLOB members RELATIVE ${work}/control ${work}/control/*)
        list(SORT members)
        list(TRANSFORM members PREPEND ./)
        file(CHMOD_RECURSE ${work}/control FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
            WORLD_READ)
        run(touch -r control/control control/triggers)
        run(${KEYGLOW_TAR} -cf control.tar --owner=0 --group=0 --numeric-owner -C control
            ${members})
        run(${KEYGLOW_GZIP} -9 -n -f control.tar)
        file(REMOVE ${deb})
        # dpkg reads the members in this order.
        run(${KEYGLOW_AR} rcD ${deb} debian-binary control.tar.gz data.tar.gz)
        get_filename_component(name ${deb} NAME)
        message(STATUS "${name}: the ldconfig trigger instead of ldconfig in ${scripts}")
    endif()
    file(REMOVE_RECURSE ${work})
endforeach()
