# Installs the socket and service units into the systemd unit folder under
# CMAKE_INSTALL_PREFIX, with ExecStart= naming HEX_GAME_PATH (relative to the
# prefix unless absolute). It runs at install time, since only then is the
# prefix known: cpack installs with a prefix of its own.
#
# Also run as a script by the tests: cmake -DCMAKE_INSTALL_PREFIX=DIR
#     -DHEX_GAME_PATH=GAME -DHEX_UNITS_WORKDIR=DIR -P install-units.cmake
cmake_path(ABSOLUTE_PATH HEX_GAME_PATH BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)

# The filled-in service is written to a folder of its own for each
# destination, so that installs to different places can run side by side.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(configured "${HEX_UNITS_WORKDIR}/${destination}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/hex-duel-revenge@.service.in"
    "${configured}/hex-duel-revenge@.service" @ONLY)

# file(INSTALL) puts DESTDIR in front and lists the files in the manifest.
file(INSTALL "${CMAKE_CURRENT_LIST_DIR}/hex-duel-revenge.socket" "${configured}/hex-duel-revenge@.service"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
