# The reader of an address typed by hand.
duvela_fuzz(fuzz_manual_address ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_manual_address.cpp LIBS duvela_protocol)
