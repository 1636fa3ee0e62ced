# Readers of the video channel's datagrams and the phone-side reassembler.
duvela_fuzz(fuzz_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_packet.cpp LIBS duvela_protocol)
duvela_fuzz(fuzz_reassembler ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_reassembler.cpp LIBS duvela_protocol)
