// What the machine announces to a phone in its stream configuration: the feature names it
// speaks, in a fixed order, and the host addresses the phone may try next time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela {

namespace MacFeatures {

extern const std::array<std::string_view, 19> announced;

// The announced names, then "frameReports" when frame reports are logged and "linkKey" when the
// server holds link secrets.
std::vector<std::string> forStreamConfig(bool logRemoteFrames, bool hasLinkSecrets);

// At most the first 4 hosts; none for an empty list.
std::optional<std::vector<std::string>> hostsForStreamConfig(std::vector<std::string> hosts);

}  // namespace MacFeatures

}  // namespace duvela
