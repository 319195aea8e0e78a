# Checks that the plug-in exports the facade and nothing else.
# cmake -DNM=nm -DCXXFILT=c++filt -DLIB=libplg_keyglow.so -P keyglow_exports_test.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    COMMAND ${CXXFILT}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(seen "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    if(NOT line MATCHES "^[0-9a-f]+ [TW] keyglow_plg::keyglow_t::(.*)$")
        message(FATAL_ERROR "exported beyond the facade: ${line}")
    endif()
    list(APPEND seen "${CMAKE_MATCH_1}")
endforeach()
list(REMOVE_DUPLICATES seen)
set(expected
    "keyglow_t(tavw::clockdomain_ctl_t*, tavw::cookie_t const&, unsigned int const&)"
    "~keyglow_t()"
    "cookie() const"
    "version()"
    "set_transpose(int)"
    "set_enable(bool)"
    "set_direct_keys_prio(unsigned int)"
    "set_direct_notes_prio(unsigned int)"
    "set_midi_prio(unsigned int)"
    "set_enable_midi_for_color(unsigned int, bool)"
    "set_channel_color(unsigned int, unsigned int)"
    "set_enable_direct_keys_for_color(unsigned int, bool)"
    "set_enable_direct_notes_for_color(unsigned int, bool)"
    "set_key(unsigned int, unsigned int)"
    "set_note(unsigned int, unsigned int)"
    "set_note_for_key(unsigned int, unsigned int, bool)")
list(SORT seen)
list(SORT expected)
if(NOT seen STREQUAL expected)
    message(FATAL_ERROR "facade exports differ:\n  seen: ${seen}\n  expected: ${expected}")
endif()
message(STATUS "plug-in exports the facade only (${LIB})")
