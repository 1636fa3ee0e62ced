# The accessibility tests serve a stand-in accessibility stack over sd-bus.
pkg_check_modules(DUVELA_INPUT_TEST_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_input_tests PRIVATE PkgConfig::DUVELA_INPUT_TEST_SYSTEMD)
