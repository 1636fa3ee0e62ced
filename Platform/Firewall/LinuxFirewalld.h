// firewalld's runtime state over the system bus, as any user may query it: whether it runs, panic
// mode (every packet dropped: "block all"), and whether the zone a phone's packets meet lets TCP
// through to the control port and UDP to the video port, through the zone's target, its ports or
// the ports of its services. That zone is the one holding the interface phones come in on; the
// default zone only takes interfaces no other zone holds. Each call is bounded in time; nothing
// when firewalld is not on the bus, and nothing determined while it is there but not running.
#pragma once

#include <optional>

#include "Platform/Firewall/FirewallFacts.h"

namespace duvela::platform {

std::optional<FirewallFacts> readFirewalld(const FirewallQuery& query);

}  // namespace duvela::platform
