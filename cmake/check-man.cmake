# Renders PAGE with every groff warning on; any warning fails.
#   cmake -DGROFF=... -DPAGE=... -P check-man.cmake
execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}"
  ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not render cleanly:\n${warnings}")
endif()
