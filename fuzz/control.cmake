duvela_fuzz(fuzz_control_decoder ${CMAKE_CURRENT_SOURCE_DIR}/ControlDecoderFuzz.cpp LIBS duvela_protocol)
