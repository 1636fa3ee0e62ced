# The secure transport builds its parameters and proofs on the secure-socket layer.
target_link_libraries(duvela_common PUBLIC duvela_platform_net)
