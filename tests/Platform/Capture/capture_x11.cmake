# The tag painter is a plain Xlib client.
pkg_check_modules(DUVELA_CAPTURE_TEST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(duvela_platform_capture_tests PRIVATE PkgConfig::DUVELA_CAPTURE_TEST_X11)
