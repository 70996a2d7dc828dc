# Run by the install rules at install time, where CMAKE_INSTALL_PREFIX is the
# prefix the files really go to: `cmake --install --prefix` sets it, and cpack
# sets /usr whatever the build was configured with. A path written into an
# installed file therefore has to be filled in here, not when configuring.

# Installs the file made from TEMPLATE as DESTINATION/NAME under the prefix.
# @HEX_INSTALL_FULL_<dir>@ in the template becomes the absolute path of each
# directory in DIRS (pairs of a name and a path relative to the prefix), and
# every other @VARIABLE@ the value given in VARIABLES (pairs of a name and a
# value); COPYONLY takes the template as it is. GZIP compresses the result
# with GZIP_COMMAND (a gzip), without a name or time stamp in it, so that the
# file is the same whenever and wherever it is made.
function(hex_fill_in_and_install)
    cmake_parse_arguments(PARSE_ARGV 0 arg "COPYONLY;GZIP"
        "TEMPLATE;DESTINATION;NAME;WORK_DIR;GZIP_COMMAND" "DIRS;VARIABLES")

    while(arg_DIRS)
        list(POP_FRONT arg_DIRS name path)
        set(HEX_INSTALL_FULL_${name} "${CMAKE_INSTALL_PREFIX}/${path}")
    endwhile()
    while(arg_VARIABLES)
        list(POP_FRONT arg_VARIABLES name value)
        set(${name} "${value}")
    endwhile()

    # Each destination gets its own work folder, so that installs into
    # different prefixes at the same time (the tests do) never share a file.
    string(MD5 destination_hash "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(work "${arg_WORK_DIR}/${destination_hash}")
    set(configured "${work}/${arg_NAME}")
    if(arg_COPYONLY)
        configure_file("${arg_TEMPLATE}" "${configured}" COPYONLY)
    else()
        configure_file("${arg_TEMPLATE}" "${configured}" @ONLY)
    endif()
    if(arg_GZIP)
        execute_process(COMMAND "${arg_GZIP_COMMAND}" -9 --no-name --stdout "${configured}"
            OUTPUT_FILE "${configured}.gz" COMMAND_ERROR_IS_FATAL ANY)
        set(configured "${configured}.gz")
    endif()
    # file(INSTALL) adds DESTDIR, reports the file and lists it in the
    # install manifest, as the rules for plain files do.
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}" TYPE FILE
        FILES "${configured}")
    # The manifest (install_manifest.txt) is the caller's list.
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
