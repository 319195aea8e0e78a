# The user service for `keyglow live`, the man pages, the shell completion, and the Debian
# packages: one a component, split as Debian splits a library's source.
#   tool     keyglow             the tool, its man pages, completion, user unit and docs
#   runtime  libtav0.1           libtav.so.0.1, the runtime (a package named after its SONAME)
#   plugin   libplg-keyglow0.1   libplg_keyglow.so.0.1, the lighting agent
#   dev      keyglow-dev         headers, .so links, CMake and pkg-config files, the example
#   lv2      keyglow-lv2         the LV2 bundle, for hosts that need no tool
# Every install() rule names one of these; scripts/ci_package.sh checks that the packages hold
# everything a plain install installs, each path once.

# The project's address, for the packages' Maintainer field, the copyright file and changelog.
set(KEYGLOW_MAINTAINER "keyglow developers <keyglow-devel@lists.keyglow.org>")

set(KEYGLOW_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KEYGLOW_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
set(KEYGLOW_LV2_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/lv2/keyglow.lv2)
set(KEYGLOW_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
configure_file(${PROJECT_SOURCE_DIR}/packaging/keyglow-live.service.in
    ${PROJECT_BINARY_DIR}/keyglow-live.service @ONLY)
# systemd looks for user units in <prefix>/lib/systemd/user, whatever the library directory.
install(FILES ${PROJECT_BINARY_DIR}/keyglow-live.service DESTINATION lib/systemd/user
    COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/settings.json ${PROJECT_SOURCE_DIR}/packaging/live.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/live COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keyglow.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keyglow COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS
    ${PROJECT_SOURCE_DIR}/docs/live-at-boot.md ${PROJECT_SOURCE_DIR}/docs/pipewire.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/docs/library.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT dev)

# Files the packages carry compressed, as gzip -9n makes them: byte for byte the same on every
# build. The pages' paths are written into them, so that they name this install's files.
find_program(KEYGLOW_GZIP gzip REQUIRED)
set(KEYGLOW_MAN_PAGES)
foreach(page keyglow.1 keyglow-settings.5)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    list(APPEND KEYGLOW_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog
    @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright
    @ONLY)
set(KEYGLOW_GZIPPED)
foreach(file ${KEYGLOW_MAN_PAGES} ${PROJECT_BINARY_DIR}/debian/changelog)
    add_custom_command(OUTPUT ${file}.gz
        COMMAND ${KEYGLOW_GZIP} -9 -n -c ${file} > ${file}.gz
        DEPENDS ${file} VERBATIM)
    list(APPEND KEYGLOW_GZIPPED ${file}.gz)
endforeach()
add_custom_target(keyglow_gzipped ALL DEPENDS ${KEYGLOW_GZIPPED})

# A plain install keeps the pages as they are. The packages take the compressed ones instead:
# an install that names no component skips EXCLUDE_FROM_ALL rules, and cpack names each one.
foreach(page ${KEYGLOW_MAN_PAGES})
    string(REGEX REPLACE ".*\\.([0-9])$" "man\\1" section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section} COMPONENT man_pages)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section}
        COMPONENT tool EXCLUDE_FROM_ALL)
endforeach()

# component: package name, Debian section, the components it needs, its description (a synopsis
# line, then the long description; lines of at most 80 columns).
set(KEYGLOW_COMPONENTS tool runtime plugin dev lv2)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME keyglow)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime plugin)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "jackd2 | pipewire-jack")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "lights the keys of a music controller from MIDI
The keyglow tool plays, renders and scripts a key lighting agent, and runs it
live between JACK or ALSA MIDI ports, sending the controller's LEDs as notes or
as one SysEx message, and optionally to an LED strip over DDP or E1.31.
A practice mode shows what to play next and how a part was played.
.
This package holds the tool, its manual pages and bash completion, and a
systemd user unit that lights the keys from boot.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtav0.1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "small real-time dataflow runtime (shared library)
libtav runs agents connected by wires on one fast thread that never blocks:
events, queues, blobs, a clock domain, lock-free rings and non-blocking memory
pools, in real, driven or manual time. A host and every plug-in it loads share
one copy of it.
.
This package holds the shared library.")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME libplg-keyglow0.1)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PLUGIN_DEPENDS runtime)
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "key lighting agent for the tav runtime (shared library)
The agent reads MIDI note messages on its input wires and sends an LED matrix,
one colour byte per key, whenever a key's colour changes: channel colours, keys
and notes lit directly, scales, priorities between them, and transposition.
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME keyglow-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime plugin)
set(CPACK_DEBIAN_DEV_DESCRIPTION "key lighting agent and tav runtime (development files)
Headers, the CMake package (targets keyglow::runtime and keyglow::plugin) and
the pkg-config file for programs that run the key lighting agent on the tav
runtime, with an example program that builds against them.")
set(CPACK_DEBIAN_LV2_PACKAGE_NAME keyglow-lv2)
set(CPACK_DEBIAN_LV2_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_LV2_DEPENDS runtime plugin)
set(CPACK_DEBIAN_LV2_DESCRIPTION "LV2 plug-in that lights the keys of a music controller
The keyglow.lv2 bundle runs the key lighting agent inside an LV2 host such as
Ardour, Carla, Qtractor or jalv: MIDI in, LED messages out, with the lighting
settings as controls and the rest in the plug-in's saved state.")

# Each package's copyright file and changelog, in its own documentation folder.
foreach(component ${KEYGLOW_COMPONENTS})
    string(TOUPPER ${component} upper)
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KEYGLOW_COMPONENTS})
set(CPACK_PACKAGE_NAME keyglow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR keyglow)
set(CPACK_PACKAGE_CONTACT ${KEYGLOW_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # NAME_VERSION_ARCH.deb
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Our own packages' Depends come from the components, at this very version; the rest from
# dpkg-shlibdeps, which finds our libraries in the build tree.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/tavw ${PROJECT_BINARY_DIR}/plg_keyglow)
# The libraries' shlibs files: a program built against this version needs at least it, and the
# SONAME changes with every minor release.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack calls ldconfig from maintainer scripts; Debian activates its trigger instead.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/ldconfig_trigger.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)
