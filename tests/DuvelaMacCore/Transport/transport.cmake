# The stream server's tests drive it with the phone simulator.
target_link_libraries(duvela_core_tests PRIVATE duvela_phone_simulator)
# The transport tests decode what the encoders made with libavcodec (tests/support/VideoDecoding.h).
pkg_check_modules(DUVELA_TRANSPORT_TEST REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(duvela_core_tests PRIVATE PkgConfig::DUVELA_TRANSPORT_TEST)
