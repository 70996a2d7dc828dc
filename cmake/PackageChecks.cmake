# Read by cpack (CPACK_PROJECT_CONFIG_FILE) each time it makes a package.
cmake_policy(VERSION 3.20)

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()

# Without dpkg-shlibdeps cpack would write a package that declares no
# dependency at all, and without `file` it cannot find the binaries to ask
# about; neither is needed to build the game, so they are asked for here.
foreach(tool IN ITEMS dpkg-shlibdeps file)
    find_program(HEX_HAS_${tool} ${tool})
    if(NOT HEX_HAS_${tool})
        message(FATAL_ERROR "The Debian package needs ${tool} to work out its "
            "dependencies: apt-get install -y dpkg-dev file")
    endif()
endforeach()

# Every time stamp in the package is this one, so that the same commit gives
# the same package: the last commit's time, or the date of the changelog's
# latest entry where there is no history (as in an unpacked source archive).
# A SOURCE_DATE_EPOCH given from outside is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    find_program(HEX_GIT git)
    set(top "")
    if(HEX_GIT)
        execute_process(COMMAND "${HEX_GIT}" -C "${CPACK_HEX_SOURCE_DIR}" rev-parse --show-toplevel
            OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    # Only the game's own history counts, not that of a repository that
    # happens to hold an unpacked copy of it.
    file(REAL_PATH "${CPACK_HEX_SOURCE_DIR}" source_dir)
    if(top AND top STREQUAL source_dir)
        execute_process(COMMAND "${HEX_GIT}" -C "${top}" log -1 --format=%ct
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    else()
        execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_HEX_CHANGELOG}" -S Timestamp
            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
