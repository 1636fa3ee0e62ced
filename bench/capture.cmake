duvela_bench(bench_capture ${CMAKE_CURRENT_SOURCE_DIR}/CaptureBench.cpp
             LIBS duvela_core duvela_platform_capture duvela_platform_display)
