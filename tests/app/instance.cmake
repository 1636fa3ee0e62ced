# One copy per user with real processes of the program on an X server of the test's own (openbox
# for the window's way to the front): a program of its own, kept out of duvela_app_tests, in a
# network of its own.
get_target_property(_app_instance_sources duvela_app_tests SOURCES)
list(FILTER _app_instance_sources EXCLUDE REGEX "/instance/")
set_target_properties(duvela_app_tests PROPERTIES SOURCES "${_app_instance_sources}")
add_executable(duvela_app_instance_tests ${CMAKE_CURRENT_LIST_DIR}/instance/OneCopyProgramTests.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUVELA_APP_INSTANCE_TEST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(duvela_app_instance_tests PRIVATE duvela_platform_display duvela_test_support
                      duvela_private_network PkgConfig::DUVELA_APP_INSTANCE_TEST_X11 GTest::gtest
                      GTest::gtest_main)
add_dependencies(duvela_app_instance_tests duvela)
target_compile_definitions(duvela_app_instance_tests PRIVATE DUVELA_PROGRAM="$<TARGET_FILE:duvela>")
duvela_gtest_suites(duvela_app_instance_tests)
