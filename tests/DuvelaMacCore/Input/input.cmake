# The end-to-end input test's recorder window is an Xlib client of its own.
pkg_check_modules(DUVELA_INPUT_CORE_TEST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(duvela_core_tests PRIVATE PkgConfig::DUVELA_INPUT_CORE_TEST_X11)
