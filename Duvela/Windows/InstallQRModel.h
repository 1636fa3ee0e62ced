// The code of the install popover: the site's page for the phone app, nothing else. It is not a
// pairing code, so it never carries a ticket.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Pairing/PairingQRCode.h"

namespace duvela::windows {

inline constexpr const char* installPagePath = "download/#iphone";

// The page's address in the user's language; none when it is no web address.
std::optional<std::string> installPageAddress(const std::vector<std::string>& preferredLanguages);
// The code at `points`, drawn with whole pixels per module; none without an address.
std::optional<PairingQRImage> installQRCode(const std::vector<std::string>& preferredLanguages,
                                            double points);

}  // namespace duvela::windows
