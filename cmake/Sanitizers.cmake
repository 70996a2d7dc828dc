# Runtime checkers for developer builds, e.g. -DHEX_SANITIZE="address;undefined".
# They go on the game's own targets only; prebuilt libraries such as the
# system's GoogleTest stay as they are, which the address checker tolerates.
set(HEX_SANITIZE "" CACHE STRING
    "Sanitizers for the game's targets, e.g. address;undefined (empty: none)")

function(hex_sanitize target)
    if(NOT HEX_SANITIZE)
        return()
    endif()
    list(JOIN HEX_SANITIZE "," sanitizers)
    # Stop at the first fault instead of reporting and going on, so that a
    # test or fuzz run cannot pass with undefined behaviour in it; frame
    # pointers keep the reports' stack traces whole.
    target_compile_options(${target} PRIVATE
        -fsanitize=${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${sanitizers})
endfunction()
