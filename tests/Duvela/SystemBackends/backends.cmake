# A private bus with stand-ins of logind and the power-profiles daemon (sd-bus), and a second X
# connection that switches the screen saver.
pkg_check_modules(DUVELA_BACKENDS_TEST REQUIRED IMPORTED_TARGET libsystemd x11)
target_link_libraries(duvela_system_backends_tests PRIVATE PkgConfig::DUVELA_BACKENDS_TEST)
