# The stream server's tests drive it with the phone simulator.
target_link_libraries(duvela_core_tests PRIVATE duvela_phone_simulator)
