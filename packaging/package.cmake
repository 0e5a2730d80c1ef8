# SPDX-License-Identifier: MIT
# The Debian package: `cpack -G DEB` in the build directory gives pellmere-tools_VERSION_ARCH.deb
# with both programs, make_memory_image, their manual pages, the README, the example units
# and the units' step script. The README, the examples and the package text describe the
# same programs; keep them together.
include(GNUInstallDirs)

set(PELLMERE_PACKAGE pellmere-tools)
set(PELLMERE_MAINTAINER "Pellmere board tools maintainers <maintainers@pellmere.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
set(PELLMERE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PELLMERE_PACKAGE})

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${PELLMERE_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/pellmere-maintenance@.service
              ${CMAKE_SOURCE_DIR}/contrib/pellmere-maintenance@.timer
              ${CMAKE_SOURCE_DIR}/contrib/pellmere-recover@.service
              ${CMAKE_SOURCE_DIR}/contrib/board.conf
              ${CMAKE_SOURCE_DIR}/contrib/board-service-requires-recover.conf
              ${CMAKE_SOURCE_DIR}/contrib/crontab
              ${CMAKE_SOURCE_DIR}/contrib/logrotate
        DESTINATION ${PELLMERE_DOC_DIR}/examples)
# The units' steps for one board (cd into its home, the board's stop and start commands);
# the example units name it as /usr/libexec/pellmere-tools/pellmere-board.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/contrib/pellmere-board
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pellmere-tools)

# Debian wants the changelog compressed, with no name or time inside.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in
               ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${PELLMERE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PELLMERE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Pellmere board tools project")
set(CPACK_PACKAGE_CONTACT ${PELLMERE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "maintenance and door file tools for the Pellmere bulletin board")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "swabdeck cleans up and re-indexes the data files of a Pellmere bulletin board:\n"
    "it purges expired users, purges, renumbers and re-blocks the message areas,\n"
    "cleans up the registration answers and the file list, and rebuilds their\n"
    "indexes, replacing every file crash-safely. dropgen writes the door\n"
    "information file (DOOR.SYS, PCBOARD.SYS or CHAIN.TXT) that a door program\n"
    "reads, from an image of the board's memory; make_memory_image writes such\n"
    "an image from a user record and the call's details.\n"
    ".\n"
    "Template systemd units for any number of boards, with an example board\n"
    "configuration, a crontab and a logrotate example for the nightly\n"
    "maintenance are in /usr/share/doc/${PELLMERE_PACKAGE}/examples.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLMERE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
