# What a flood of connections leaves resident in a stream server, with and without the return of
# freed memory.
duvela_bench(bench_flood_memory ${CMAKE_CURRENT_SOURCE_DIR}/FloodMemoryBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/phone/PhoneSimulator.cpp
             LIBS duvela_engine_services)
