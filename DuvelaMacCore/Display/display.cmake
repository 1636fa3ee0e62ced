# Displays: the engine's virtual display, arrangement, probes and event monitor use the display
# and system services.
target_link_libraries(duvela_core PUBLIC duvela_platform_display duvela_platform_system
                      duvela_platform_runtime)
