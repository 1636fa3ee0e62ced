# The keychain store's backends.
target_link_libraries(duvela_common PUBLIC duvela_platform_secret)
