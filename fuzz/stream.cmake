duvela_fuzz(fuzz_stream_control ${CMAKE_CURRENT_SOURCE_DIR}/StreamControlFuzz.cpp LIBS duvela_core)
