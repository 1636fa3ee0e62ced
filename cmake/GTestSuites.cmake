# Run by CTest before the tests: one test for every GoogleTest suite of a program, each running the
# suite's cases in one process. A process per case spends most of a test run starting sanitized
# programs and scanning them for leaks at exit; a suite shares one fixture file and runs as one.
# The list is read from the program again only when the program is newer than the list.
#
# duvela_add_gtest_suites(<program> <list file> <timeout> [<property> <value>]...)
function(duvela_add_gtest_suites program list timeout)
  if(NOT EXISTS "${program}")
    get_filename_component(name "${program}" NAME)
    add_test("${name}_NOT_BUILT" "${program}")
    return()
  endif()
  if(NOT EXISTS "${list}" OR "${program}" IS_NEWER_THAN "${list}")
    execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE output
                    RESULT_VARIABLE result TIMEOUT 60)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${program} --gtest_list_tests ended with ${result}:\n${output}")
    endif()
    string(REPLACE "\n" ";" lines "${output}")
    set(content "")
    foreach(line IN LISTS lines)
      # Suite lines start in the first column and end in a dot; a typed suite adds "  # TypeParam".
      if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        # Suites over X servers start whole programs and last longest: a first run, with no
        # timings of its own yet, starts them first so that none is left running alone at the end.
        set(cost 0)
        if(suite MATCHES "^(EmbeddedServers|Servers|XServers|Codecs)/")
          set(cost 100)
        endif()
        string(APPEND content "add_test([==[${suite}]==] [==[${program}]==] "
                              "[==[--gtest_filter=${suite}.*]==])\n"
                              "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${timeout}"
                              " COST ${cost}")
        foreach(property IN LISTS ARGN)
          string(APPEND content " [==[${property}]==]")
        endforeach()
        string(APPEND content ")\n")
      endif()
    endforeach()
    file(WRITE "${list}" "${content}")
  endif()
  include("${list}")
endfunction()
