# The tests that run games as users of their own or boot containers take
# their ids and names from a slot this build folder holds on the machine
# (test/run_tag.py), so that the suites of two build folders run side by side.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/test/run_tag.py" claim "${PROJECT_BINARY_DIR}"
    OUTPUT_VARIABLE HEX_TEST_SLOT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(HEX_TEST_SLOT STREQUAL "0")
    message(WARNING "This build folder holds no slot of the tests' own: its tests share user ids "
                    "and container names with tests run by hand, and with other such folders")
else()
    message(STATUS "The tests' slot of user ids and names: ${HEX_TEST_SLOT}")
endif()

# Hands the slot to every test of the calling directory, which calls it last
# (cmake_language(DEFER)).
function(hex_give_tests_slot)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT HEX_TEST_SLOT=${HEX_TEST_SLOT})
    endforeach()
endfunction()
