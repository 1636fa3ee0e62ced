# The stream server's tests drive it with the phone simulator.
target_link_libraries(duvela_core_tests PRIVATE duvela_phone_simulator)

# tools/ holds programs of their own, kept out of duvela_core_tests: a stream server for the
# openssl client, the Bonjour check inside a network namespace, and the flood test, which opens
# hundreds of sockets and runs alone.
get_target_property(_transport_sources duvela_core_tests SOURCES)
list(FILTER _transport_sources EXCLUDE REGEX "/Transport/tools/")
set_property(TARGET duvela_core_tests PROPERTY SOURCES ${_transport_sources})
set(_transport_tools ${CMAKE_CURRENT_LIST_DIR}/tools)

add_executable(duvela_stream_test_server ${_transport_tools}/StreamTestServer.cpp)
target_link_libraries(duvela_stream_test_server PRIVATE duvela_engine_services)
add_test(NAME stream_server_openssl
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-stream-openssl
                 $<TARGET_FILE:duvela_stream_test_server>)
set_tests_properties(stream_server_openssl PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

add_executable(duvela_stream_bonjour_tests ${_transport_tools}/StreamBonjourTests.cpp)
target_link_libraries(duvela_stream_bonjour_tests PRIVATE duvela_engine_services duvela_test_support
                      GTest::gtest GTest::gtest_main)
add_test(NAME stream_server_bonjour
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-net-avahi
                 $<TARGET_FILE:duvela_stream_bonjour_tests>)
set_tests_properties(stream_server_bonjour PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)

add_executable(duvela_stream_flood_tests ${_transport_tools}/StreamFloodTests.cpp)
target_link_libraries(duvela_stream_flood_tests PRIVATE duvela_core duvela_phone_simulator
                      duvela_test_support GTest::gtest GTest::gtest_main)
duvela_gtest_suites(duvela_stream_flood_tests TIMEOUT 120 PROPERTIES LABELS flood RUN_SERIAL TRUE)

# The transport tests decode what the encoders made with libavcodec (tests/support/VideoDecoding.h).
pkg_check_modules(DUVELA_TRANSPORT_TEST REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(duvela_core_tests PRIVATE PkgConfig::DUVELA_TRANSPORT_TEST)
