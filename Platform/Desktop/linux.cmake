# XTest answers whether input may be posted; MIT-SCREEN-SAVER tells when the screens blank.
pkg_check_modules(DUVELA_DESKTOP_X11 REQUIRED IMPORTED_TARGET x11 xtst xext xscrnsaver)
target_link_libraries(duvela_platform_desktop PRIVATE PkgConfig::DUVELA_DESKTOP_X11)
