# The tests decode what the encoder made with libavcodec (tests/support/VideoDecoding.h).
pkg_check_modules(DUVELA_CODEC_TEST REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(duvela_platform_codec_tests PRIVATE PkgConfig::DUVELA_CODEC_TEST)
