# The engine keeps the GPU warm through the compute service and holds process activities, wakes the
# displays and reads the low-power mode through the power service.
target_link_libraries(duvela_core PUBLIC duvela_platform_compute duvela_platform_power)
