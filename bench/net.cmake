# DTLS send path against plain sendmmsg on loopback.
duvela_bench(bench_dtls ${CMAKE_CURRENT_SOURCE_DIR}/DTLSSendBenchmark.cpp LIBS duvela_platform_net)
