# The tests serve a stand-in accessibility stack over sd-bus and drive the X server with Xlib and
# XTest as other clients would.
pkg_check_modules(DUVELA_INPUT_TEST_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(DUVELA_INPUT_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(duvela_platform_input_tests PRIVATE PkgConfig::DUVELA_INPUT_TEST_SYSTEMD
                      PkgConfig::DUVELA_INPUT_TEST_X11)
