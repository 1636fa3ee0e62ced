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
# The sanitized programs are large; the LLVM linker links them a few times faster than the GNU one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld DUVELA_HAVE_LLD)
if(DUVELA_HAVE_LLD)
  target_link_options(duvela_options INTERFACE -fuse-ld=lld)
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

# Most sources are small and spend their time on the same library headers (the JSON library, Asio,
# GoogleTest, Qt) and on the same template code; compiled a batch at a time, each batch reads and
# generates that once. A batch of eight keeps both cores of a small machine busy. Every library and
# test program compiles this way; a source whose file-local names clash with a neighbour's goes alone
# (DUVELA_UNITY_ALONE, paths from the top). A target whose batches set off GCC's false "may be used
# uninitialized" warnings (inlining differs in a batch), or that mixes Xlib's macros with Qt,
# compiles a source at a time (DUVELA_UNITY_SKIP).
set(DUVELA_UNITY_SKIP duvela_pairing duvela_app_tests)
set(DUVELA_UNITY_ALONE
    Platform/Display/LinuxX11Display.cpp
    tests/Duvela/Model/PoliciesTest.cpp
    tests/Duvela/Support/SelfRemovalTests.cpp
    tests/Duvela/Windows/FirstConnectTests.cpp
    tests/Platform/Net/ListenerDefenceTests.cpp
    tests/Platform/Net/MemoryNetTests.cpp
    tests/Platform/Runtime/ManualQueueTests.cpp)
function(duvela_unity target)
  if(DUVELA_UNITY AND NOT target IN_LIST DUVELA_UNITY_SKIP)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    foreach(source ${DUVELA_UNITY_ALONE})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
endfunction()

# duvela_module(<target> [DEPS <libs>...]): a static library of every .cpp below the current folder.
# Every *.cmake file in the folder and its subfolders is included afterwards, so each area can add
# its own link libraries (target_link_libraries(<target> PUBLIC ...)) without touching this file.
function(duvela_module target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PUBLIC duvela_options ${ARG_DEPS})
    duvela_unity(${target})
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
  duvela_unity(${target})
  duvela_gtest_suites(${target})
  # Every test runs in a process of its own, and a position-independent program spends a second of
  # each start applying the millions of relocations the sanitizers add; a fixed-address link has
  # none. Decided once every folder has added its libraries.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
                 CALL duvela_link_fixed_address [[${target}]])")
  # Every *.cmake file in the folder or below may add libraries (target_link_libraries(<target> PRIVATE ...)).
  duvela_include_parts()
endfunction()

# duvela_gtest_suites(<target> [TIMEOUT <seconds>] [PROPERTIES <name> <value>...]): one CTest test
# for each GoogleTest suite of the program, listed when CTest starts (cmake/GTestSuites.cmake).
function(duvela_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(properties "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
       "include([==[${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake]==])
duvela_add_gtest_suites([==[$<TARGET_FILE:${target}>]==]
                        [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==] ${ARG_TIMEOUT}${properties})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Links a test program at a fixed address unless a library it uses asks for position-independent
# code (Qt does: its programs must stay position independent).
function(duvela_link_fixed_address target)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    # Qt's imported targets are seen only below the folders that looked for Qt.
    if(item MATCHES "^Qt[0-9]*::")
      return()
    endif()
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(pic ${item} INTERFACE_POSITION_INDEPENDENT_CODE)
    if(pic)
      return()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(libraries ${item} ${property})
      if(libraries)
        # $<LINK_ONLY:x> names x as well.
        string(REGEX REPLACE "\\$<LINK_ONLY:([^>]*)>" "\\1" libraries "${libraries}")
        list(APPEND pending ${libraries})
      endif()
    endforeach()
  endwhile()
  target_link_options(${target} PRIVATE -no-pie)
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
