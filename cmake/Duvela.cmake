# Shared build settings and the helpers every module, test, benchmark and fuzz folder uses.

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)

add_library(duvela_options INTERFACE)
target_include_directories(duvela_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(duvela_options INTERFACE -Wall -Wextra -Wpedantic)
if(DUVELA_WERROR)
  target_compile_options(duvela_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 only exposes <expected> when the compiler reports C++20 concepts in full;
  # clang 16 implements what <expected> needs but still reports the older value.
  target_compile_options(duvela_options INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
if(DUVELA_SANITIZE)
  target_compile_options(duvela_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(duvela_options INTERFACE -fsanitize=address,undefined)
endif()
if(DUVELA_FUZZ)
  # Undefined behaviour stops the run like a crash, and assertions stay in although the build is
  # optimised: both are findings.
  target_compile_options(duvela_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -UNDEBUG)
  target_link_options(duvela_options INTERFACE -fsanitize=address,undefined)
endif()

# duvela_module(<target> [DEPS <libs>...]): a static library of every .cpp below the current folder.
# Every *.cmake file in the folder and its subfolders is included afterwards, so each area can add
# its own link libraries (target_link_libraries(<target> PUBLIC ...)) without touching this file.
function(duvela_module target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC duvela_options ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE duvela_options ${ARG_DEPS})
  endif()
  duvela_include_parts()
endfunction()

macro(duvela_include_parts)
  file(GLOB_RECURSE _duvela_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _duvela_parts)
  foreach(_duvela_part ${_duvela_parts})
    include(${_duvela_part})
  endforeach()
endmacro()

# duvela_test(<target> [LIBS <libs>...]): one GoogleTest program of every .cpp in the current folder.
function(duvela_test target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} duvela_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
  # Every *.cmake file in the folder or below may add libraries (target_link_libraries(<target> PRIVATE ...)).
  duvela_include_parts()
endfunction()

# duvela_fuzz(<target> <source> [LIBS <libs>...]): one libFuzzer program.
function(duvela_fuzz target source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} duvela_options)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  # A fuzz build compiles only what the targets need: `cmake --build ... --target fuzz_all`.
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${target})
endfunction()

# duvela_bench(<target> <sources...> [LIBS <libs>...]): one Google Benchmark program.
function(duvela_bench target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} duvela_options benchmark::benchmark)
endfunction()
