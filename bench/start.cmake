# The start of `duvela` with a long list of paired phones on a keyring of its own: time to
# listening, a second copy's answer, and how soon a stop ends it at points of the start.
duvela_bench(bench_app_start ${CMAKE_CURRENT_SOURCE_DIR}/StartBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/TemporaryDirectory.cpp
             LIBS duvela_core duvela_platform_display duvela_platform_settings)
pkg_check_modules(DUVELA_START_BENCH_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(bench_app_start PRIVATE PkgConfig::DUVELA_START_BENCH_GIO)
add_dependencies(bench_app_start duvela)
target_compile_definitions(bench_app_start PRIVATE DUVELA_PROGRAM="$<TARGET_FILE:duvela>"
                           DUVELA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
