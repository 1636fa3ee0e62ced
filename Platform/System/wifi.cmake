# The Wi-Fi reader asks the kernel's nl80211 through libnl.
pkg_check_modules(LIBNL_GENL REQUIRED IMPORTED_TARGET libnl-genl-3.0)
target_link_libraries(duvela_platform_system PRIVATE PkgConfig::LIBNL_GENL)
