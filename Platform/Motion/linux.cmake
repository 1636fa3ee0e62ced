# The desktop's settings through GSettings (GIO), which reads dconf where the desktop keeps them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUVELA_MOTION_LINUX REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(duvela_platform_motion PRIVATE PkgConfig::DUVELA_MOTION_LINUX)
