# The tray application as a user runs it: launch to listening, idle CPU and memory, and the panel's
# opening from the tray to its first paint.
duvela_bench(bench_shell ${CMAKE_CURRENT_SOURCE_DIR}/ShellBench.cpp
             LIBS duvela_platform_display duvela_app_shell duvela_demo duvela_platform_qtloop)
add_dependencies(bench_shell duvela)
target_compile_definitions(bench_shell PRIVATE DUVELA_PROGRAM="$<TARGET_FILE:duvela>")
