# Input injection: decision and injector cost per pointer event, and the latency from a pointer
# message to the X event a window receives (the window is the tests' recorder, an Xlib client).
duvela_bench(bench_input ${CMAKE_CURRENT_SOURCE_DIR}/InputBench.cpp
             LIBS duvela_core duvela_platform_input duvela_platform_display)
pkg_check_modules(DUVELA_INPUT_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(bench_input PRIVATE PkgConfig::DUVELA_INPUT_BENCH_X11)
