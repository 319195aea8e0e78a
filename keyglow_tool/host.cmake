# The keyglow command: the host's agents and the runtime session around the lighting agent.
find_package(CLI11 REQUIRED)
set(KEYGLOW_HOST_DIR ${PROJECT_SOURCE_DIR}/keyglow_tool)
add_library(keyglow_host STATIC ${KEYGLOW_HOST_DIR}/host_agents.cpp ${KEYGLOW_HOST_DIR}/host_session.cpp)
add_library(keyglow::host ALIAS keyglow_host)
target_link_libraries(keyglow_host PUBLIC keyglow::tool_core keyglow::plugin tav::runtime)
target_include_directories(keyglow_host PUBLIC ${KEYGLOW_HOST_DIR})
keyglow_warnings(keyglow_host)

add_executable(keyglow ${KEYGLOW_HOST_DIR}/main.cpp)
set_target_properties(keyglow PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/keyglow_tool)
target_link_libraries(keyglow PRIVATE keyglow::host CLI11::CLI11)
keyglow_warnings(keyglow)
install(TARGETS keyglow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
