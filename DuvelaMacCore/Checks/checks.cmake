# Environment checks and the support report's digests: the digests read run-log lines as JSON.
target_link_libraries(duvela_core PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
# The firewall check runs its tool through the process runner.
target_link_libraries(duvela_core PUBLIC duvela_platform_process)
# The installer-volume check reads the mounted volumes through the volume reader.
target_link_libraries(duvela_core PUBLIC duvela_platform_volumes)
