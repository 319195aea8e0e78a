# What a library user gets from an install: the CMake package (keyglowConfig.cmake, its version
# file and the exported targets, all under keyglow::) and a pkg-config file. Both are relative
# to where they are installed, so an install tree or a package can be moved.
include(CMakePackageConfigHelpers)

set(KEYGLOW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/keyglow)
install(EXPORT keyglowTargets NAMESPACE keyglow:: DESTINATION ${KEYGLOW_CMAKE_DIR}
    COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/keyglowConfig.cmake.in
    ${PROJECT_BINARY_DIR}/keyglowConfig.cmake INSTALL_DESTINATION ${KEYGLOW_CMAKE_DIR})
# Before 1.0 every minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keyglowConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keyglowConfig.cmake ${PROJECT_BINARY_DIR}/keyglowConfigVersion.cmake
    DESTINATION ${KEYGLOW_CMAKE_DIR} COMPONENT dev)

set(KEYGLOW_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KEYGLOW_PC_TO_PREFIX /${KEYGLOW_PC_DIR} /)
string(REGEX REPLACE "/$" "" KEYGLOW_PC_TO_PREFIX "${KEYGLOW_PC_TO_PREFIX}")
if(TAV_NB_POOLS)
    set(KEYGLOW_PC_NB_POOLS 1)
else()
    set(KEYGLOW_PC_NB_POOLS 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/keyglow.pc.in ${PROJECT_BINARY_DIR}/keyglow.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keyglow.pc DESTINATION ${KEYGLOW_PC_DIR} COMPONENT dev)
