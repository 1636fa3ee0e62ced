# The tray's panel on a private X server: a program of its own, as Qt there talks to that server
# rather than to the offscreen platform of the other application tests.
get_target_property(_app_x_sources duvela_app_tests SOURCES)
list(FILTER _app_x_sources EXCLUDE REGEX "/x/")
set_target_properties(duvela_app_tests PROPERTIES SOURCES "${_app_x_sources}")
add_executable(duvela_app_x_tests ${CMAKE_CURRENT_LIST_DIR}/x/TrayPanelXTests.cpp
               ${CMAKE_CURRENT_LIST_DIR}/x/FirewallPortsXTests.cpp
               ${CMAKE_CURRENT_LIST_DIR}/x/KeyboardXTests.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUVELA_APP_X_TEST_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(duvela_app_x_tests PRIVATE duvela_app_shell duvela_platform_secret
                      duvela_test_support duvela_private_network PkgConfig::DUVELA_APP_X_TEST_X11 GTest::gtest
                      GTest::gtest_main)
duvela_gtest_suites(duvela_app_x_tests)
# The screen with the panel at a tray of the test's own goes here, for a developer to look at.
target_compile_definitions(duvela_app_x_tests PRIVATE
                           DUVELA_TRAY_PICTURES_DIR="${CMAKE_BINARY_DIR}/tray-pictures")
# The firewall case runs the real firewall tool, looked for beside the program, against a fake
# firewalld on a private bus.
pkg_check_modules(DUVELA_APP_X_TEST_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(duvela_app_x_tests PRIVATE PkgConfig::DUVELA_APP_X_TEST_SYSTEMD)
add_dependencies(duvela_app_x_tests duvela-firewall-state)
target_compile_definitions(duvela_app_x_tests PRIVATE
                           DUVELA_FIREWALL_TOOL="$<TARGET_FILE:duvela-firewall-state>")
