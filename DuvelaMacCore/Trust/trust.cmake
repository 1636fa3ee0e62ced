# Device trust keeps its lists in the settings store.
target_link_libraries(duvela_core PUBLIC duvela_platform_settings)
