# The whole path: an X server of its own, the engine on the machine's services and a simulated
# phone on loopback; frames a second reaching the phone and the codec chosen.
duvela_bench(bench_whole_path ${CMAKE_CURRENT_SOURCE_DIR}/WholePathBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/phone/PhoneSimulator.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/TemporaryDirectory.cpp
             LIBS duvela_engine_services duvela_platform_display)
pkg_check_modules(DUVELA_WHOLE_PATH_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(bench_whole_path PRIVATE PkgConfig::DUVELA_WHOLE_PATH_BENCH_X11)
