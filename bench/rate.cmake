duvela_bench(bench_rate_control ${CMAKE_CURRENT_SOURCE_DIR}/RateControlBench.cpp LIBS duvela_core)
