# Install rules and the package. Only the game, its manual page and its README
# are installed: the libraries, tests, fuzzers and benchmark programs exist for
# developers and stay in the build tree.
include(GNUInstallDirs)

install(TARGETS hex-duel-revenge RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/man/hex-duel-revenge.6"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man6")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "Hex-Duel-Revenge developers")
set(CPACK_PACKAGE_CONTACT "Hex-Duel-Revenge developers <dev@hex-duel-revenge.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "You are a young mage at a mage school whose arch-mage was killed by a senior\n"
    "student. The story is typed out before your eyes, you name your mage, and\n"
    "then you live your days at the school.")
# The lines above are one text; joined, they keep their line breaks.
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The dependencies on the C and C++ runtime are worked out from the binary
# when the tool for it is there; without it the package lists none.
find_program(HEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HEX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
