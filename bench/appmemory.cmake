# The application's memory against its engine's: `duvela` and the engine alone on the same services,
# each streaming to a simulated phone on an X server of its own, in turns; both peaks and their
# ratio.
add_executable(duvela_engine_alone ${CMAKE_CURRENT_SOURCE_DIR}/EngineAlone.cpp)
target_link_libraries(duvela_engine_alone PRIVATE duvela_engine_services duvela_platform_display
                      duvela_options)
duvela_bench(bench_app_memory ${CMAKE_CURRENT_SOURCE_DIR}/AppMemoryBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/phone/PhoneSimulator.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/TemporaryDirectory.cpp
             LIBS duvela_engine_services duvela_platform_display duvela_platform_secret
             duvela_platform_settings)
pkg_check_modules(DUVELA_APP_MEMORY_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(bench_app_memory PRIVATE PkgConfig::DUVELA_APP_MEMORY_BENCH_X11)
add_dependencies(bench_app_memory duvela duvela_engine_alone)
target_compile_definitions(bench_app_memory PRIVATE DUVELA_PROGRAM="$<TARGET_FILE:duvela>"
                           DUVELA_ENGINE_ALONE="$<TARGET_FILE:duvela_engine_alone>"
                           DUVELA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
