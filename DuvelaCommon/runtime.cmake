# Queues, timers and the clock source.
target_link_libraries(duvela_common PUBLIC duvela_platform_runtime)
