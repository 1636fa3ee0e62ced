// A side's own app-version text, made from its short version and build texts.
#pragma once

#include <optional>
#include <string>

namespace duvela {

namespace AppVersionText {

// "<short> (<build>)", with "-" for a missing part; nothing when both are missing.
std::optional<std::string> make(const std::optional<std::string>& shortVersion,
                                const std::optional<std::string>& build);

}  // namespace AppVersionText

}  // namespace duvela
