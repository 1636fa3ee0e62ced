# Our encoder against the ffmpeg command line on the same frames; the sender pipeline's cost per
# frame beyond encoding, and its send path against a raw sendmmsg loop.
duvela_bench(bench_encoder ${CMAKE_CURRENT_SOURCE_DIR}/EncoderBenchmark.cpp LIBS duvela_core)
duvela_bench(bench_sender ${CMAKE_CURRENT_SOURCE_DIR}/SenderBenchmark.cpp
             LIBS duvela_core duvela_platform_net)
