# Run by CTest before the tests: one test for every GoogleTest suite of a program, each running the
# suite's cases in one process, and for a suite over X servers one for each server. A process per
# case spends most of a test run starting sanitized programs and scanning them for leaks at exit; a
# suite shares one fixture file and runs as one. The list is read from the program again only when
# the program or this file is newer than the list.
#
# duvela_add_gtest_suites(<program> <list file> <timeout> [<property> <value>]...)
set(_duvela_gtest_suites_file "${CMAKE_CURRENT_LIST_FILE}")
function(duvela_add_gtest_suites program list timeout)
  if(NOT EXISTS "${program}")
    get_filename_component(name "${program}" NAME)
    add_test("${name}_NOT_BUILT" "${program}")
    return()
  endif()
  if(NOT EXISTS "${list}" OR "${program}" IS_NEWER_THAN "${list}"
     OR "${_duvela_gtest_suites_file}" IS_NEWER_THAN "${list}")
    execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE output
                    RESULT_VARIABLE result TIMEOUT 60)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${program} --gtest_list_tests ended with ${result}:\n${output}")
    endif()
    string(REPLACE "\n" ";" lines "${output}")
    # Each suite with the parameters its cases run under ("Case/Xvfb" is the case under Xvfb).
    set(suites "")
    foreach(line IN LISTS lines)
      # Suite lines start in the first column and end in a dot; a typed suite adds "  # TypeParam".
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        list(LENGTH suites index)
        set(params_${index} "")
      elseif(suites AND line MATCHES "^  [^ ]+/([^ /]+)( .*)?$")
        list(APPEND params_${index} "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set(content "")
    set(index 0)
    foreach(suite IN LISTS suites)
      math(EXPR index "${index} + 1")
      # Suites over X servers start whole programs and last longest: a first run, with no
      # timings of its own yet, starts them first so that none is left running alone at the end.
      # Each server's cases are a test of their own: together they would take the sum of both
      # servers' whole-program runs, which a loaded machine stretches past the timeout.
      set(cost 0)
      set(parts "")
      if(suite MATCHES "^(EmbeddedServers|Servers|XServers|Codecs)/")
        set(cost 100)
        set(parts ${params_${index}})
        list(REMOVE_DUPLICATES parts)
      endif()
      set(tests "")
      if(parts)
        foreach(part IN LISTS parts)
          list(APPEND tests "${suite}/${part}|${suite}.*/${part}")
        endforeach()
      else()
        set(tests "${suite}|${suite}.*")
      endif()
      foreach(test IN LISTS tests)
        string(REPLACE "|" ";" test "${test}")
        list(GET test 0 name)
        list(GET test 1 filter)
        string(APPEND content "add_test([==[${name}]==] [==[${program}]==] "
                              "[==[--gtest_filter=${filter}]==])\n"
                              "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout}"
                              " COST ${cost}")
        foreach(property IN LISTS ARGN)
          string(APPEND content " [==[${property}]==]")
        endforeach()
        string(APPEND content ")\n")
      endforeach()
    endforeach()
    file(WRITE "${list}" "${content}")
  endif()
  include("${list}")
endfunction()
