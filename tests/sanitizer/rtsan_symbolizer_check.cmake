# Runs the probe and turns a failure into one message that says what is missing.
execute_process(COMMAND ${PROBE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR
        "RealtimeSanitizer cannot symbolize stacks (or was not given rtsan.supp), so no "
        "suppression matches and every allowed allocation site would fail. Install llvm-22 "
        "(bash scripts/deps.sh) and run through the rtsan test preset, which sets "
        "external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer.\n${err}")
endif()
