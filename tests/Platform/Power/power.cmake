# The tests run stand-ins of logind and the power-profiles daemon on a private bus, and look at
# the X server's screen saver and DPMS from a connection of their own.
pkg_check_modules(DUVELA_POWER_TEST REQUIRED IMPORTED_TARGET libsystemd x11 xext xscrnsaver)
target_link_libraries(duvela_platform_power_tests PRIVATE PkgConfig::DUVELA_POWER_TEST)
