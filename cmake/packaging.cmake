# The user service for `keyglow live` with its example settings, and the Debian package.
# Everything any install() rule installs goes into the package, so the man page, the shell
# completion and the LV2 bundle join it by their own install rules (GNUInstallDirs destinations:
# ${CMAKE_INSTALL_MANDIR}/man1, ${CMAKE_INSTALL_DATADIR}/bash-completion/completions,
# ${CMAKE_INSTALL_LIBDIR}/lv2); scripts/ci_package.sh checks that the package holds all of it.
set(KEYGLOW_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KEYGLOW_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/keyglow-live.service.in
    ${PROJECT_BINARY_DIR}/keyglow-live.service @ONLY)
# systemd looks for user units in <prefix>/lib/systemd/user, whatever the library directory.
install(FILES ${PROJECT_BINARY_DIR}/keyglow-live.service DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/settings.json ${PROJECT_SOURCE_DIR}/packaging/live.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/live)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keyglow.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keyglow.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keyglow)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS
    ${PROJECT_SOURCE_DIR}/docs/library.md ${PROJECT_SOURCE_DIR}/docs/live-at-boot.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where a Debian package keeps its license, whatever the prefix.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyglow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR keyglow)
set(CPACK_PACKAGE_CONTACT "keyglow maintainers <keyglow@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lights the keys of a music controller from MIDI")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "lights the keys of a music controller from MIDI
The keyglow tool plays, renders and scripts the key lighting agent, and runs it live
between JACK or ALSA MIDI ports. The package also holds the agent's plug-in library and
the real-time dataflow runtime it runs on, with their headers, CMake package and
pkg-config file, and a systemd user service that runs the agent live.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # keyglow_VERSION_ARCH.deb
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Dependencies from what the binaries link; our own libraries are in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/tavw ${PROJECT_BINARY_DIR}/plg_keyglow)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
include(CPack)
