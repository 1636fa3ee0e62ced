# The X11 backend works on the shared X11 layer and the display layer's map of the displays,
# posts through XTest, reads raw key events through XInput2 and display changes through RandR;
# the accessibility check talks to AT-SPI over D-Bus with sd-bus.
pkg_check_modules(DUVELA_INPUT_X11 REQUIRED IMPORTED_TARGET x11 xtst xi xrandr)
pkg_check_modules(DUVELA_INPUT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_input PUBLIC duvela_platform_runtime duvela_platform_x11
                      duvela_platform_display
                      PRIVATE PkgConfig::DUVELA_INPUT_X11 PkgConfig::DUVELA_INPUT_SYSTEMD
                      Threads::Threads)
