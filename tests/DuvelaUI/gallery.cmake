# The gallery test writes its pictures here, inside the build folder, for a developer to look at.
target_compile_definitions(duvela_ui_tests PRIVATE DUVELA_GALLERY_DIR="${CMAKE_BINARY_DIR}/gallery")
