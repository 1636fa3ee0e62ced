# The X11 backend posts through XTest and reads raw key events through XInput2; the
# accessibility check talks to AT-SPI over D-Bus with sd-bus.
pkg_check_modules(DUVELA_INPUT_X11 REQUIRED IMPORTED_TARGET x11 xtst xi)
pkg_check_modules(DUVELA_INPUT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_input PUBLIC duvela_platform_runtime
                      PRIVATE PkgConfig::DUVELA_INPUT_X11 PkgConfig::DUVELA_INPUT_SYSTEMD
                      Threads::Threads)
