# The reveal test answers as the file manager on a private bus.
pkg_check_modules(DUVELA_OPENER_TEST REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_opener_tests PRIVATE PkgConfig::DUVELA_OPENER_TEST)
