# logind and the power-profiles daemon over sd-bus; the screen saver and DPMS over Xlib.
pkg_check_modules(DUVELA_POWER_LINUX REQUIRED IMPORTED_TARGET libsystemd x11 xext xscrnsaver)
target_link_libraries(duvela_platform_power PRIVATE PkgConfig::DUVELA_POWER_LINUX duvela_platform_x11)
