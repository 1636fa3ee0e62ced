// Protocol version constants, the version test of a receiver, and the cleaning of a peer's
// app-version text. Pure functions shared by both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duvela {

namespace DuvelaProtocolInfo {

inline constexpr std::uint8_t version = 1;
inline constexpr std::uint8_t minReceiverVersion = 1;
inline constexpr int maxAppVersionLength = 32;
inline constexpr std::string_view appVersionCharacters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.() -_";

constexpr bool isSupported(std::uint8_t receiverVersion) {
    return receiverVersion >= minReceiverVersion;
}

// A peer's app-version text reduced to the allowed characters, cut to 32 and trimmed; nothing when
// absent or when nothing is left. The cut comes before the trim, as the peer expects.
std::optional<std::string> cleanAppVersion(const std::optional<std::string>& text);

}  // namespace DuvelaProtocolInfo

}  // namespace duvela
