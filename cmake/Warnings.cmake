# Strict warnings for the project's own targets only, so that system headers
# and other projects are left alone.
# Continuous integration (HEX_CI) accepts no warning.
option(HEX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${HEX_CI})

function(hex_set_warnings target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
        if(HEX_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()

# Every target of the game: C++17 without compiler extensions, the warnings,
# and the hardening and sanitizers (cmake/Hardening.cmake, cmake/Sanitizers.cmake)
# that the build asks for.
function(hex_configure_target target)
    target_compile_features(${target} PUBLIC cxx_std_17)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    hex_set_warnings(${target})
    hex_harden(${target})
    hex_sanitize(${target})
endfunction()
