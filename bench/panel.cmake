# The menu panel rebuilt from its model and painted, for its heaviest demo scene, offscreen.
duvela_bench(bench_panel ${CMAKE_CURRENT_SOURCE_DIR}/PanelBench.cpp LIBS duvela_panel duvela_demo)
