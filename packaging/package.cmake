# The Debian package (cmake --build <dir> --target package): the agent in
# /usr/bin, a desktop entry that starts quick support (started from the
# desktop, without a terminal, it asks through the desktop's dialogs), a
# manual page made from the program's own -help text, the changelog and the
# copyright file. Dependencies come from the shared libraries the agent
# links (dpkg-shlibdeps). The host's user unit is not in the package:
# "quillowmar-agent install" writes it per user, as before.
if(APPLE)
  return()
endif()

set(QM_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QM_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(QM_PKG_MAINTAINER "Quillowmar <support@${QM_MAKER_DOMAIN}>")
set(QM_PKG_REVISION 1)
# The changelog's date is the version's: a package built twice is the same.
set(QM_PKG_DATE "Mon, 04 Jan 2027 08:00:00 +0000")

configure_file(${QM_PKG_DIR}/changelog.in ${QM_PKG_OUT}/changelog @ONLY)
configure_file(${QM_PKG_DIR}/copyright.in ${QM_PKG_OUT}/copyright @ONLY)

add_custom_command(
  OUTPUT ${QM_PKG_OUT}/quillowmar-agent.1.gz ${QM_PKG_OUT}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DAGENT=$<TARGET_FILE:quillowmar-agent> -DOUT=${QM_PKG_OUT}/quillowmar-agent.1
          -DVERSION=${PROJECT_VERSION} -DPORTAL=${QM_DEFAULT_PORTAL_URL} -P ${QM_PKG_DIR}/manpage.cmake
  COMMAND gzip -9nf ${QM_PKG_OUT}/quillowmar-agent.1
  COMMAND gzip -9nc ${QM_PKG_OUT}/changelog > ${QM_PKG_OUT}/changelog.Debian.gz
  DEPENDS quillowmar-agent ${QM_PKG_DIR}/manpage.cmake ${QM_PKG_OUT}/changelog
  COMMENT "Manual page and changelog of the package"
  VERBATIM)
add_custom_target(qm_package_docs ALL
  DEPENDS ${QM_PKG_OUT}/quillowmar-agent.1.gz ${QM_PKG_OUT}/changelog.Debian.gz)

include(GNUInstallDirs)
install(TARGETS quillowmar-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QM_PKG_DIR}/de.quillowmar.quicksupport.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QM_PKG_OUT}/quillowmar-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QM_PKG_OUT}/changelog.Debian.gz ${QM_PKG_OUT}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillowmar-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillowmar-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${QM_PKG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QM_PKG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QM_PKG_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QM_DEFAULT_PORTAL_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Dialogs on the desktop, opening web pages, the host's user unit, and the
# GStreamer elements of the WebRTC data channel.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "zenity, xdg-utils, systemd, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote support and remote management agent")
# The long description; CPack puts the summary line before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The endpoint agent of a remote-support and remote-management service. It
keeps a connection to the service's server and lets technicians see and
control this computer's X display in sessions the user allows (quick
support, started from the desktop), or, installed per user as a background
service with a host password, without anyone at the computer.")
include(CPack)

# The package made, linted, unpacked and run; plain builds only (a sanitizer
# build's package would carry the sanitizer's runtime).
if(QM_BUILD_TESTS AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
  add_test(NAME package.deb COMMAND bash ${QM_PKG_DIR}/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package.deb PROPERTIES LABELS integration TIMEOUT 180)
endif()
