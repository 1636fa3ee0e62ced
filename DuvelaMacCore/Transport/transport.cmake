# The encoder and the sender pipeline: compression sessions from the codec service.
target_link_libraries(duvela_core PUBLIC duvela_platform_codec)
