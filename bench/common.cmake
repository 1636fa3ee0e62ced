# Common services on the hot paths: log lines, clipping of peer text, the clock and the throttle.
duvela_bench(bench_common ${CMAKE_CURRENT_SOURCE_DIR}/CommonBench.cpp LIBS duvela_common)
