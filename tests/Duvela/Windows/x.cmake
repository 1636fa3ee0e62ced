# The notice windows on a private X server: their own program, as Qt there talks to that server
# rather than to the offscreen platform of the other window tests.
get_target_property(_windows_sources duvela_windows_tests SOURCES)
list(FILTER _windows_sources EXCLUDE REGEX "/x/")
set_target_properties(duvela_windows_tests PROPERTIES SOURCES "${_windows_sources}")
add_executable(duvela_windows_x_tests ${CMAKE_CURRENT_LIST_DIR}/x/NoticeWindowsXTests.cpp)
target_link_libraries(duvela_windows_x_tests PRIVATE duvela_windows duvela_engine_services
                      duvela_phone_simulator duvela_platform_qtloop duvela_test_support GTest::gtest
                      GTest::gtest_main)
duvela_gtest_suites(duvela_windows_x_tests)
# The engine's headers name members `emit`.
target_compile_definitions(duvela_windows_x_tests PRIVATE QT_NO_KEYWORDS)
