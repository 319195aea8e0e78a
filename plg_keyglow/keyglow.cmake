# The key lighting agent. Its objects are built once: the plug-in links them, and tests that need
# the agent's internals link them directly.
add_library(keyglow_agent_internal OBJECT src/keyglow.cpp)
target_include_directories(keyglow_agent_internal PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(keyglow_agent_internal PUBLIC keyglow_simpleagent tav::runtime)
set_target_properties(keyglow_agent_internal PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
keyglow_warnings(keyglow_agent_internal)

# The plug-in a host loads: only keyglow_plg::keyglow_t is exported.
add_library(plg_keyglow SHARED)
add_library(keyglow::plugin ALIAS plg_keyglow)
target_link_libraries(plg_keyglow PRIVATE keyglow_agent_internal keyglow_simpleagent
    PUBLIC tav::runtime)
target_include_directories(plg_keyglow PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(plg_keyglow PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# The standard library's headers give their template code default visibility; the version script
# keeps those instantiations local too, so the facade is all that the plug-in exports.
set(KEYGLOW_PLUGIN_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/plg_keyglow.map)
file(WRITE ${KEYGLOW_PLUGIN_VERSION_SCRIPT}
    "{\n  global:\n    extern \"C++\" { keyglow_plg::keyglow_t::*; };\n  local: *;\n};\n")
target_link_options(plg_keyglow PRIVATE "LINKER:--version-script=${KEYGLOW_PLUGIN_VERSION_SCRIPT}")
set_property(TARGET plg_keyglow APPEND PROPERTY LINK_DEPENDS ${KEYGLOW_PLUGIN_VERSION_SCRIPT})
keyglow_warnings(plg_keyglow)
install(TARGETS plg_keyglow LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/keyglow/keyglow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyglow)
