// firewalld's runtime state over the system bus, as any user may query it: whether it runs, panic
// mode (every packet dropped: "block all"), and whether the phone's packets get through to the
// control listener over TCP and the video listener over UDP (see FirewalldRules for how they are
// judged), with the zone that decides when it is not the default one. Each call is bounded in
// time; nothing when firewalld is not on the bus, and nothing determined while it is there but not
// running.
#pragma once

#include <optional>

#include "Platform/Firewall/FirewallFacts.h"

namespace duvela::platform {

std::optional<FirewallFacts> readFirewalld(const FirewallQuery& query);

}  // namespace duvela::platform
