# The paired-device storage cases run against a private Secret Service started by a script.
target_compile_definitions(duvela_core_tests PRIVATE DUVELA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
