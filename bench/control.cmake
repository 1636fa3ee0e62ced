duvela_bench(bench_control ${CMAKE_CURRENT_SOURCE_DIR}/ControlDecodingBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/ControlMessageSamples.cpp LIBS duvela_protocol)
