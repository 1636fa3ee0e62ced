# The support report's archive is written with libzip.
pkg_check_modules(DUVELA_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(duvela_common PRIVATE PkgConfig::DUVELA_LIBZIP)
