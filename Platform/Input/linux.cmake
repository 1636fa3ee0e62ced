# The accessibility check talks to AT-SPI over D-Bus with sd-bus.
pkg_check_modules(DUVELA_INPUT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_input PRIVATE PkgConfig::DUVELA_INPUT_SYSTEMD)
