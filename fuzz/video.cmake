# Readers of the video channel's datagrams, the phone-side reassembler and the pairing URLs.
duvela_fuzz(fuzz_packet ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_packet.cpp LIBS duvela_protocol)
duvela_fuzz(fuzz_reassembler ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_reassembler.cpp LIBS duvela_protocol)
duvela_fuzz(fuzz_pairing_ticket ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_pairing_ticket.cpp LIBS duvela_protocol)
