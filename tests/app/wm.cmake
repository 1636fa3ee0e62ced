# The application's windows under a window manager that minimises, restores and frames them: a
# program of its own with its own X server and openbox, kept out of duvela_app_tests.
get_target_property(_app_wm_sources duvela_app_tests SOURCES)
list(FILTER _app_wm_sources EXCLUDE REGEX "/wm/")
set_target_properties(duvela_app_tests PROPERTIES SOURCES "${_app_wm_sources}")
add_executable(duvela_app_wm_tests ${CMAKE_CURRENT_LIST_DIR}/wm/WindowManagerTests.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/wm/WindowFitTests.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUVELA_APP_WM_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(duvela_app_wm_tests PRIVATE duvela_app_shell duvela_platform_secret
                      duvela_test_support duvela_private_network PkgConfig::DUVELA_APP_WM_TEST_X11
                      GTest::gtest GTest::gtest_main)
duvela_gtest_suites(duvela_app_wm_tests)
# The screens with the windows go here, for a developer to look at.
target_compile_definitions(duvela_app_wm_tests PRIVATE
                           DUVELA_WM_PICTURES_DIR="${CMAKE_BINARY_DIR}/wm-pictures")
