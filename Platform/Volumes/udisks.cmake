# The installer image's eject goes to udisks2 over the system bus.
pkg_check_modules(DUVELA_VOLUMES_LINUX REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_platform_volumes PRIVATE PkgConfig::DUVELA_VOLUMES_LINUX)
