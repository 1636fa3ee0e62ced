# The updater end to end through the application's own assembly: a program of its own, built with
# a key pair made for the test at configure time (its public half built in, as a release build
# has its maker's), and kept out of duvela_app_tests.
get_target_property(_app_sources duvela_app_tests SOURCES)
list(FILTER _app_sources EXCLUDE REGEX "/update/")
set_target_properties(duvela_app_tests PROPERTIES SOURCES "${_app_sources}")

set(_update_key "${CMAKE_CURRENT_BINARY_DIR}/update-test-key.pem")
set(_update_public "${CMAKE_CURRENT_BINARY_DIR}/update-test-key.der")
if(NOT EXISTS "${_update_key}")
  execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${_update_key}"
                  RESULT_VARIABLE _update_key_made)
  execute_process(COMMAND openssl pkey -in "${_update_key}" -pubout -outform DER -out "${_update_public}")
endif()
file(READ "${_update_public}" _update_public_hex HEX)
string(LENGTH "${_update_public_hex}" _update_public_length)
math(EXPR _update_public_start "${_update_public_length} - 64")
string(SUBSTRING "${_update_public_hex}" ${_update_public_start} 64 _update_public_hex)

add_executable(duvela_update_assembly_tests ${CMAKE_CURRENT_LIST_DIR}/update/UpdateAssemblyTests.cpp
               ${PROJECT_SOURCE_DIR}/Platform/Bundle/BundleKey.cpp)
# This program's own copy of the built-in key: the library's copy is then never linked in.
set_source_files_properties(${PROJECT_SOURCE_DIR}/Platform/Bundle/BundleKey.cpp TARGET_DIRECTORY
                            duvela_update_assembly_tests PROPERTIES COMPILE_DEFINITIONS
                            "DUVELA_BUNDLE_PUBLIC_KEY=\"${_update_public_hex}\""
                            SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_definitions(duvela_update_assembly_tests PRIVATE
                           DUVELA_UPDATE_TEST_KEY="${_update_key}")
pkg_check_modules(DUVELA_UPDATE_ASSEMBLY_SSL REQUIRED IMPORTED_TARGET libssl libcrypto)
target_link_libraries(duvela_update_assembly_tests PRIVATE duvela_app_shell duvela_platform_secret
                      duvela_qt_test_environment duvela_test_support GTest::gtest GTest::gtest_main
                      PkgConfig::DUVELA_UPDATE_ASSEMBLY_SSL duvela_private_network)
duvela_gtest_suites(duvela_update_assembly_tests)

# The program itself, built once more with that key in place of a maker's: the copy the end-to-end
# test installs, updates and relaunches. A test's program only; never installed or released.
add_executable(duvela_update_program ${PROJECT_SOURCE_DIR}/app/main.cpp
               ${PROJECT_SOURCE_DIR}/Platform/Bundle/BundleKey.cpp)
target_link_libraries(duvela_update_program PRIVATE duvela_app_startup)
add_executable(duvela_update_program_tests ${CMAKE_CURRENT_LIST_DIR}/update/UpdateProgramTests.cpp)
add_dependencies(duvela_update_program_tests duvela_update_program duvela-release)
target_compile_definitions(duvela_update_program_tests PRIVATE
                           DUVELA_PROGRAM="$<TARGET_FILE:duvela_update_program>"
                           DUVELA_RELEASE_TOOL="$<TARGET_FILE:duvela-release>"
                           DUVELA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           DUVELA_UPDATE_TEST_KEY="${_update_key}"
                           DUVELA_UPDATE_TEST_PUBLIC_KEY="${_update_public_hex}")
pkg_check_modules(DUVELA_UPDATE_PROGRAM_TESTS REQUIRED IMPORTED_TARGET libsystemd x11 xtst)
target_link_libraries(duvela_update_program_tests PRIVATE duvela_app_shell duvela_platform_secret
                      duvela_platform_bundle duvela_phone_simulator duvela_test_support
                      GTest::gtest GTest::gtest_main PkgConfig::DUVELA_UPDATE_PROGRAM_TESTS
                      PkgConfig::DUVELA_UPDATE_ASSEMBLY_SSL duvela_private_network)
duvela_gtest_suites(duvela_update_program_tests)
