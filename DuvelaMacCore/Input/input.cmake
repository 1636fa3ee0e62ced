# Input injection posts through the input-events service.
target_link_libraries(duvela_core PUBLIC duvela_platform_input)
