# The install rules put the man page and the bash completion where man and bash look, so the
# Debian package, which takes whatever is installed, holds them too.
# cmake -DBUILD=<build dir> -DPREFIX=<empty dir> -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
    OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(path share/man/man1/keyglow.1 share/bash-completion/completions/keyglow)
    if(NOT EXISTS ${PREFIX}/${path})
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
file(READ ${PREFIX}/share/bash-completion/completions/keyglow completion)
if(NOT completion MATCHES "complete -F _keyglow keyglow")
    message(FATAL_ERROR "the installed completion does not complete keyglow")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "man page and completion installed")
