# The X11 backend: MIT-SHM grabs driven by XDamage, libyuv conversion, libpng snapshots.
pkg_check_modules(DUVELA_CAPTURE_X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr xcb
                  xcb-shm libpng)
find_library(DUVELA_LIBYUV yuv REQUIRED)
find_path(DUVELA_LIBYUV_INCLUDE libyuv.h REQUIRED)
target_include_directories(duvela_platform_capture PRIVATE ${DUVELA_LIBYUV_INCLUDE})
target_link_libraries(duvela_platform_capture PUBLIC duvela_platform_x11 duvela_platform_display)
target_link_libraries(duvela_platform_capture PRIVATE PkgConfig::DUVELA_CAPTURE_X11 ${DUVELA_LIBYUV})
