# The lighting agent's tests. The facade's tests build against the plug-in as a host does; those
# that look at the agent's members link its objects directly.
keyglow_test(keyglow_agent_tests agent
    plg_keyglow/keyglow_midi_test.cpp
    plg_keyglow/keyglow_refresh_walk_test.cpp
    plg_keyglow/keyglow_resolution_test.cpp
    plg_keyglow/keyglow_settings_test.cpp
    plg_keyglow/keyglow_state_test.cpp)
target_link_libraries(keyglow_agent_tests PRIVATE keyglow_agent_internal)

keyglow_test(keyglow_plugin_tests agent
    plg_keyglow/keyglow_facade_test.cpp
    plg_keyglow/keyglow_realtime_test.cpp)
target_link_libraries(keyglow_plugin_tests PRIVATE keyglow::plugin)

# The plug-in's dynamic symbols are the facade's and nothing else.
find_program(KEYGLOW_NM nm)
find_program(KEYGLOW_CXXFILT c++filt)
if(KEYGLOW_NM AND KEYGLOW_CXXFILT)
    add_test(NAME keyglow_plugin_exports
        COMMAND ${CMAKE_COMMAND} -DNM=${KEYGLOW_NM} -DCXXFILT=${KEYGLOW_CXXFILT}
            -DLIB=$<TARGET_FILE:plg_keyglow>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/plg_keyglow/keyglow_exports_test.cmake)
    set_tests_properties(keyglow_plugin_exports PROPERTIES LABELS agent)
endif()

# What the agent asks of the system on the fast thread. The program replaces the global allocator
# and the mutex lock to count them, which the sanitizers' own replacements rule out.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    keyglow_test(keyglow_fast_thread_tests agent plg_keyglow/keyglow_alloc_test.cpp)
    target_link_libraries(keyglow_fast_thread_tests PRIVATE keyglow::plugin ${CMAKE_DL_LIBS})
    # The replacement allocator pairs its new with free on purpose.
    target_compile_options(keyglow_fast_thread_tests PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()
