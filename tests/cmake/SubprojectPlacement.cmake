# Builds of this project inside another CMake project: the firewall tool lands beside the program,
# where the program looks for it, whether the outer project names a folder for all its programs
# or leaves each in its own build folder. Configures only (no compiling) and asks the generated
# build which files it makes.
#   cmake -DSOURCE=<this project> -DWORK=<scratch folder> -DGENERATOR=Ninja
#         -DMAKE_PROGRAM=<ninja> -P SubprojectPlacement.cmake
foreach(variable SOURCE WORK GENERATOR MAKE_PROGRAM)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()

# Each case: the outer project's line about program folders, then where the program goes.
set(cases "common|set(CMAKE_RUNTIME_OUTPUT_DIRECTORY \${CMAKE_BINARY_DIR}/bin)|bin"
          "own|# each program in its own folder|inner/app")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 line)
  list(GET parts 2 folder)
  set(outer "${WORK}/${name}")
  file(REMOVE_RECURSE "${outer}")
  file(MAKE_DIRECTORY "${outer}")
  file(WRITE "${outer}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\n"
       "project(Outer LANGUAGES C CXX)\n"
       "${line}\n"
       "set(DUVELA_TESTS OFF CACHE BOOL \"\" FORCE)\n"
       "add_subdirectory(\"${SOURCE}\" inner)\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${outer}" -B "${outer}/build" -G "${GENERATOR}"
                          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
                  RESULT_VARIABLE configured OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "${name}: the outer project does not configure:\n${output}")
  endif()
  foreach(program duvela duvela-firewall-state)
    execute_process(COMMAND "${MAKE_PROGRAM}" -C "${outer}/build" -t query "${folder}/${program}"
                    RESULT_VARIABLE found OUTPUT_QUIET ERROR_QUIET)
    if(NOT found EQUAL 0)
      message(FATAL_ERROR "${name}: the build makes no ${folder}/${program}")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${outer}")
  message(STATUS "${name}: the program and the firewall tool are both in ${folder}")
endforeach()
