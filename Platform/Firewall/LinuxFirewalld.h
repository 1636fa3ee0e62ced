// firewalld's runtime state over the system bus, as any user may query it: whether it runs, panic
// mode (every packet dropped: "block all"), and whether the stream port is open for TCP (control)
// and UDP (video) in a zone that applies (the active zones and the default zone), through the
// zone's target, its ports or the ports of its services. Each call is bounded in time; nothing when
// firewalld is not on the bus.
#pragma once

#include <cstdint>
#include <optional>

#include "Platform/Firewall/FirewallFacts.h"

namespace duvela::platform {

std::optional<FirewallFacts> readFirewalld(std::uint16_t port);

}  // namespace duvela::platform
