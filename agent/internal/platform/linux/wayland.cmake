# The Wayland desktop (GNOME: the compositor's remote-desktop and screen-cast
# interfaces over GDBus, pictures over PipeWire), chosen by NewDesktop at run
# time; building needs no Wayland session. Its tests start the test desktop
# (scripts/wayland-desktop: headless Mutter, PipeWire, WirePlumber on a
# private session bus) and the test client below.
pkg_check_modules(WAYLANDDEPS REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 libpipewire-0.3)
target_sources(qm_platform PRIVATE linux/wayland_desktop.cpp linux/wayland_pipewire.c)
target_link_libraries(qm_platform PRIVATE PkgConfig::WAYLANDDEPS)

if(QM_BUILD_TESTS)
  # The test client: fullscreen windows with a known pattern on every
  # output, reporting the input and clipboard it receives.
  pkg_check_modules(WAYLANDCLIENT REQUIRED IMPORTED_TARGET wayland-client)
  pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
  set(xdg_shell_xml ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/wayland-gen)
  add_custom_command(
    OUTPUT ${gen}/xdg-shell-client-protocol.h ${gen}/xdg-shell-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${WAYLAND_SCANNER} client-header ${xdg_shell_xml} ${gen}/xdg-shell-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xdg_shell_xml} ${gen}/xdg-shell-protocol.c
    DEPENDS ${xdg_shell_xml})
  add_executable(qm-wayland-test-client linux/wayland_test_client.c ${gen}/xdg-shell-protocol.c
                                        ${gen}/xdg-shell-client-protocol.h)
  target_include_directories(qm-wayland-test-client PRIVATE ${gen})
  target_link_libraries(qm-wayland-test-client PRIVATE PkgConfig::WAYLANDCLIENT m)

  qm_add_test(wayland_desktop_test LABEL wayland
    SOURCES linux/wayland_desktop_test.cpp
    LIBS qm_platform qm_input qm_testsupport_wayland qm_testsupport_xvfb)
  add_dependencies(wayland_desktop_test qm-wayland-test-client)
endif()
