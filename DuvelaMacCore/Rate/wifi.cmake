# The Wi-Fi band check reads the Mac's Wi-Fi through the system facts service.
target_link_libraries(duvela_core PUBLIC duvela_platform_system)
