pkg_check_modules(DUVELA_X11 REQUIRED IMPORTED_TARGET x11 xrandr xext xfixes)
pkg_check_modules(DUVELA_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_display PUBLIC duvela_platform_x11 PkgConfig::DUVELA_X11
                      PkgConfig::DUVELA_SYSTEMD
                      nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
