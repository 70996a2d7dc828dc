# Records one whole game for the floor: the game linked with the recording
# clock plays the benchmark's script, its output to BYTES and, from the
# clock, when each pause ends and what had been written by then to SCHEDULE.
# Run as: cmake -DRECORDER=... -DBYTES=... -DSCHEDULE=... -P record_game.cmake
set(script "${SCHEDULE}.script")
# A sanitized build's game keeps its mage to the end, which the leak checker
# would take for a leak and fail the recording for.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
file(WRITE "${script}" "Merlin\ny\n0\n")
execute_process(COMMAND "${RECORDER}" INPUT_FILE "${script}" OUTPUT_FILE "${BYTES}"
                ERROR_FILE "${SCHEDULE}" RESULT_VARIABLE status)
file(REMOVE "${script}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the recording game exited with ${status}")
endif()
