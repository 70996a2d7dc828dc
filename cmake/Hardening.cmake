# Standard hardening for the game's own targets: buffer-overflow checks in the
# C and C++ libraries, stack protection, control-flow protection, a
# position-independent executable and a read-only, non-executable layout once
# loaded. Every flag is tried with the compiler or linker first, so a
# toolchain that lacks one still builds the game, only less hardened.
option(HEX_HARDENING "Build the game with compiler and linker hardening" ON)

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(_hex_hardening_compile_options "")
set(_hex_hardening_link_options "")

if(HEX_HARDENING)
    check_pie_supported(OUTPUT_VARIABLE _hex_pie_output LANGUAGES CXX)
    if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
        message(STATUS "Hardening: no position-independent executables here")
    endif()

    foreach(flag IN ITEMS
            -fstack-protector-strong -fstack-clash-protection -fcf-protection)
        string(MAKE_C_IDENTIFIER "HEX_HAS${flag}" result)
        check_cxx_compiler_flag(${flag} ${result})
        if(${result})
            list(APPEND _hex_hardening_compile_options ${flag})
        endif()
    endforeach()

    foreach(flag IN ITEMS -z,relro -z,now -z,noexecstack)
        string(MAKE_C_IDENTIFIER "HEX_LINKER_HAS${flag}" result)
        check_linker_flag(CXX "LINKER:${flag}" ${result})
        if(${result})
            list(APPEND _hex_hardening_link_options "LINKER:${flag}")
        endif()
    endforeach()
endif()

function(hex_harden target)
    if(NOT HEX_HARDENING)
        return()
    endif()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    # The checked library calls need optimisation to work, so they are left
    # out of the unoptimised Debug build. A toolchain that already defines
    # _FORTIFY_SOURCE is overridden, not redefined.
    target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)
    target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>
        ${_hex_hardening_compile_options})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        target_link_options(${target} PRIVATE ${_hex_hardening_link_options})
    endif()
endfunction()
