# Fragmenting and reassembly of video frames.
duvela_bench(bench_video ${CMAKE_CURRENT_SOURCE_DIR}/video.cpp LIBS duvela_protocol)
