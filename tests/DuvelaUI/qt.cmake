# Key presses and signal spies of the widget tests.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(duvela_ui_tests PRIVATE Qt6::Test)
# The gallery test writes its pictures here, inside the build folder, for a developer to look at.
target_compile_definitions(duvela_ui_tests PRIVATE DUVELA_GALLERY_DIR="${CMAKE_BINARY_DIR}/gallery")
