# The headless model program the process tests run; kept out of the test program's sources.
get_target_property(_lifecycle_sources duvela_lifecycle_tests SOURCES)
list(FILTER _lifecycle_sources EXCLUDE REGEX "/probe/")
set_target_properties(duvela_lifecycle_tests PROPERTIES SOURCES "${_lifecycle_sources}")
add_executable(duvela_lifecycle_probe ${CMAKE_CURRENT_LIST_DIR}/probe/LifecycleProbe.cpp)
target_link_libraries(duvela_lifecycle_probe PRIVATE duvela_model duvela_engine_services
                      duvela_app_support duvela_platform_instance)
add_dependencies(duvela_lifecycle_tests duvela_lifecycle_probe)
target_compile_definitions(duvela_lifecycle_tests PRIVATE
                           DUVELA_LIFECYCLE_PROBE="$<TARGET_FILE:duvela_lifecycle_probe>")
