# The capturer talks to the screen through the capture service.
target_link_libraries(duvela_core PUBLIC duvela_platform_capture)
