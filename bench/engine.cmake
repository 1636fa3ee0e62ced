# One second of the display share engine with a phone connected, in virtual time over the tests'
# scripted displays, capture and encoder and the in-memory network with the phone simulator.
find_package(GTest REQUIRED)
duvela_bench(bench_engine ${CMAKE_CURRENT_SOURCE_DIR}/EngineTickBench.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/phone/PhoneSimulator.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/TemporaryDirectory.cpp
             LIBS duvela_core GTest::gtest)
