# Install rules and the package. Only the game, its manual page and its
# documentation are installed: the libraries, tests, fuzzers and benchmark
# programs exist for developers and stay in the build tree. The layout is
# Debian's for games, with cmake --install and cpack alike.
include(GNUInstallDirs)
# Folders get the usual mode whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(HEX_INSTALL_GAMESDIR "games" CACHE STRING
    "Where the game is installed, relative to the install prefix")
# Manual pages and the changelog are compressed the way Debian expects.
find_program(HEX_GZIP gzip REQUIRED)

# The directories that an installed file may name, filled in at install time
# as @HEX_INSTALL_FULL_<name>@.
set(HEX_INSTALL_DIRS
    GAMESDIR "${HEX_INSTALL_GAMESDIR}"
    LIBEXECDIR "${CMAKE_INSTALL_LIBEXECDIR}"
    DOCDIR "${CMAKE_INSTALL_DOCDIR}"
    MANDIR "${CMAKE_INSTALL_MANDIR}"
    UNITDIR "lib/systemd/system"
    DATADIR "${CMAKE_INSTALL_DATADIR}"
    WEBDIR "${CMAKE_INSTALL_DATADIR}/hex-duel-revenge/web")

# Installs TEMPLATE into DESTINATION (relative to the prefix) under the name
# RENAME (default: TEMPLATE's name without a trailing .in), configured when it
# is installed so that the paths in it are where the files really end up
# (cmake/InstallConfigured.cmake). @PROJECT_VERSION@ is filled in too;
# COPYONLY leaves the text as it is, GZIP compresses it reproducibly.
function(hex_install_configured template)
    cmake_parse_arguments(PARSE_ARGV 1 arg "COPYONLY;GZIP" "DESTINATION;RENAME" "")
    if(arg_RENAME)
        set(name "${arg_RENAME}")
    else()
        get_filename_component(name "${template}" NAME)
        string(REGEX REPLACE "\\.in$" "" name "${name}")
    endif()
    set(flags "")
    foreach(flag IN ITEMS COPYONLY GZIP)
        if(arg_${flag})
            list(APPEND flags ${flag})
        endif()
    endforeach()
    # One bracket-quoted argument for each name and path.
    list(TRANSFORM HEX_INSTALL_DIRS REPLACE "^(.+)$" "[[\\1]]" OUTPUT_VARIABLE dirs)
    list(JOIN dirs " " dirs)
    install(CODE "
        include([[${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake]])
        hex_fill_in_and_install(
            TEMPLATE [[${template}]]
            DESTINATION [[${arg_DESTINATION}]]
            NAME [[${name}]]
            WORK_DIR [[${PROJECT_BINARY_DIR}/install-configured]]
            GZIP_COMMAND [[${HEX_GZIP}]]
            DIRS ${dirs}
            VARIABLES PROJECT_VERSION [[${PROJECT_VERSION}]]
            ${flags})")
endfunction()

install(TARGETS hex-duel-revenge RUNTIME DESTINATION "${HEX_INSTALL_GAMESDIR}")
# The server and the SSH door are no commands for users: they go to a folder
# of the package's own under libexec, where the service and sshd name them.
set(HEX_INSTALL_SERVERDIR "${CMAKE_INSTALL_LIBEXECDIR}/hex-duel-revenge")
install(TARGETS hex-duel-revenge-server hex-duel-revenge-connect
    RUNTIME DESTINATION "${HEX_INSTALL_SERVERDIR}")
# The operator's command for the running games, a command for root.
install(TARGETS hex-duel-revenge-games RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
# A stripped install (cpack, cmake --install --strip) also drops the compiler
# notes that plain strip keeps and nothing at run time reads.
set(stripped_programs "${HEX_INSTALL_GAMESDIR}/$<TARGET_FILE_NAME:hex-duel-revenge>"
                      "${HEX_INSTALL_SERVERDIR}/$<TARGET_FILE_NAME:hex-duel-revenge-server>"
                      "${HEX_INSTALL_SERVERDIR}/$<TARGET_FILE_NAME:hex-duel-revenge-connect>"
                      "${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:hex-duel-revenge-games>")
# The browsers' door beside the server, and the page it serves.
install(TARGETS hex-duel-revenge-web RUNTIME DESTINATION "${HEX_INSTALL_SERVERDIR}")
install(DIRECTORY "${HEX_PAGE_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/hex-duel-revenge/web")
list(APPEND stripped_programs "${HEX_INSTALL_SERVERDIR}/$<TARGET_FILE_NAME:hex-duel-revenge-web>")
foreach(program IN LISTS stripped_programs)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND [[${CMAKE_STRIP}]] --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endforeach()

hex_install_configured("${PROJECT_SOURCE_DIR}/man/hex-duel-revenge.6.in"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man6" GZIP)
# The pages of the programs a host runs: the server's, the command's and the
# SSH and browser doors'.
foreach(page IN ITEMS hex-duel-revenge-server hex-duel-revenge-games hex-duel-revenge-connect
                     hex-duel-revenge-web)
    hex_install_configured("${PROJECT_SOURCE_DIR}/man/${page}.8.in"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" GZIP)
endforeach()
hex_install_configured("${PROJECT_SOURCE_DIR}/package/changelog"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}" COPYONLY GZIP)
# The pages of doc/ go beside the README rather than into a doc/ of their own
# inside the documentation's folder, a path Debian's checker finds repeated;
# their links to one another hold there as in the source tree.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/doc/" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
    FILES_MATCHING PATTERN "*.md")
# What Debian's checker is told to let pass, and why (in the file itself).
install(FILES "${PROJECT_SOURCE_DIR}/package/lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME hex-duel-revenge)

# mkdir's mode is masked by the umask of whoever installs, which the default
# permissions above cannot undo: under a packager's umask 077 every folder
# would be 0700, and the game out of reach of everyone but root. Called after
# every other install rule, this gives the folders that hold the installed
# files the usual mode, up to the prefix, and the prefix's own too where the
# install is staged (DESTDIR), since its folders are then the package's.
function(hex_install_directory_modes)
    install(CODE [[
        if("$ENV{DESTDIR}" STREQUAL "")
            set(top "${CMAKE_INSTALL_PREFIX}")
        else()
            set(top "$ENV{DESTDIR}")
        endif()
        cmake_path(NORMAL_PATH top)
        set(folders "")
        # The manifest names the files as installed, without DESTDIR.
        foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
            cmake_path(GET file PARENT_PATH folder)
            set(folder "$ENV{DESTDIR}${folder}")
            cmake_path(IS_PREFIX top "${folder}" NORMALIZE below)
            while(below AND NOT folder STREQUAL top)
                list(APPEND folders "${folder}")
                cmake_path(GET folder PARENT_PATH folder)
                cmake_path(IS_PREFIX top "${folder}" NORMALIZE below)
            endwhile()
        endforeach()
        list(REMOVE_DUPLICATES folders)
        if(folders)
            file(CHMOD ${folders} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        endif()]])
endfunction()

# Installs the systemd unit FILE (a unit, or a template of one ending in .in,
# configured as hex_install_configured does) and lists it for the maintainer
# scripts, which handle every listed unit alike on install, removal and purge,
# so that no unit the package ships is left out of them. RESTART_ON_UPGRADE
# has an upgrade restart the unit where it runs.
function(hex_install_unit file)
    cmake_parse_arguments(PARSE_ARGV 1 arg "RESTART_ON_UPGRADE" "" "")
    get_filename_component(name "${file}" NAME)
    if(name MATCHES "\\.in$")
        string(REGEX REPLACE "\\.in$" "" name "${name}")
        hex_install_configured("${file}" DESTINATION lib/systemd/system)
    else()
        install(FILES "${file}" DESTINATION lib/systemd/system)
    endif()
    set_property(GLOBAL APPEND PROPERTY HEX_PACKAGE_UNITS "${name}")
    if(arg_RESTART_ON_UPGRADE)
        set_property(GLOBAL APPEND PROPERTY HEX_PACKAGE_RESTARTED_UNITS "${name}")
    endif()
endfunction()

# Makes the maintainer scripts from package/NAME.in, with @HEX_PACKAGE_UNITS@
# the units hex_install_unit listed and @HEX_PACKAGE_RESTARTED_UNITS@ those
# an upgrade restarts, each list separated by spaces.
function(hex_write_maintainer_scripts)
    get_property(units GLOBAL PROPERTY HEX_PACKAGE_UNITS)
    get_property(restarted GLOBAL PROPERTY HEX_PACKAGE_RESTARTED_UNITS)
    foreach(unit IN LISTS units)
        # The scripts take the list as words, unquoted.
        if(NOT unit MATCHES "^[A-Za-z0-9@_.-]+$")
            message(FATAL_ERROR "The unit name ${unit} is no plain word")
        endif()
    endforeach()
    list(JOIN units " " HEX_PACKAGE_UNITS)
    list(JOIN restarted " " HEX_PACKAGE_RESTARTED_UNITS)
    foreach(script IN LISTS CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
        get_filename_component(name "${script}" NAME)
        configure_file("${PROJECT_SOURCE_DIR}/package/${name}.in" "${script}" @ONLY
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                             WORLD_READ WORLD_EXECUTE)
    endforeach()
endfunction()

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "the Hex-Duel-Revenge developers")
set(CPACK_PACKAGE_CONTACT "Hex-Duel-Revenge developers <dev@hex-duel-revenge.invalid>")

# The copyright file in Debian's machine-readable format, made from LICENSE so
# that the licence is written in one place: its copyright line gives the
# holder, and the permission text below it is indented as the format wants,
# with "." for an empty line.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no copyright line followed by the licence text")
endif()
set(HEX_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" HEX_LICENSE_TEXT " ${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " HEX_LICENSE_TEXT "${HEX_LICENSE_TEXT}")
configure_file("${PROJECT_SOURCE_DIR}/package/copyright.in" copyright @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Debian's synopsis is a phrase that does not start with an article.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small role-playing game for the text console")
set(CPACK_PACKAGE_DESCRIPTION
    "You are a young mage at a mage school whose arch-mage was killed by a senior\n"
    "student. The story is typed out before your eyes, you name your mage, and\n"
    "then you live your days at the school.")
# The lines above are one text; joined, they keep their line breaks.
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies on the C and C++ runtime are worked out from the binary;
# cmake/PackageChecks.cmake makes cpack refuse to build the package without
# the tools for it, which configuring and building the game do not need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts handle the units through init-system-helpers'
# deb-systemd-helper and deb-systemd-invoke, which heed policy-rc.d; they are
# made from package/*.in once every unit is known (hex_write_maintainer_scripts
# below), and their modes are Debian's whatever the umask of the one who
# packages. The account players log in as over SSH is made by
# systemd-sysusers, its password and shell set with passwd's tools.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "init-system-helpers (>= 1.54), systemd | systemd-standalone-sysusers | systemd-sysusers, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA postinst prerm postrm)
list(TRANSFORM CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA PREPEND "${PROJECT_BINARY_DIR}/package/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageChecks.cmake")
set(CPACK_HEX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_HEX_CHANGELOG "${PROJECT_SOURCE_DIR}/package/changelog")

include(CPack)
