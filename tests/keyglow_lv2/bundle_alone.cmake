# Copies the bundle alone into an empty folder, as a user shares it into ~/.lv2, and loads it from
# there in a host that takes nothing from the build tree: LV2_PATH names that folder only, and no
# library path is set. Usage: cmake -DBUNDLE=<keyglow.lv2> -DFOLDER=<scratch> -DPROBE=<probe> -P
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
file(COPY ${BUNDLE} DESTINATION ${FOLDER})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH LV2_PATH=${FOLDER} ${PROBE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${FOLDER})
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${out}${err}the bundle copied alone into ${FOLDER} did not run: ${status}")
endif()
if(NOT out MATCHES "^binary ${FOLDER}/keyglow.lv2/[^\n]*")
    message(FATAL_ERROR "${out}${err}the probe did not load the bundle of ${FOLDER}")
endif()
message("${CMAKE_MATCH_0}: loaded alone, a note lit its key")
