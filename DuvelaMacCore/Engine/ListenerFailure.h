// What the engine does when one of the stream server's listeners fails: a report from a server
// that was replaced is only logged; the first failure of configured fixed ports while no chain
// exists moves the server once to ports the system chooses; anything else stops the engine with a
// listen failure. A pure decision.
#pragma once

#include <string_view>

namespace duvela {

enum class ListenerFailureAction { ignore, fallback, shutdown };

namespace ListenerFailure {

// `kind` is "tcp" or "udp"; `fixedPorts`: the TCP or UDP port configured is not 0.
ListenerFailureAction action(bool fromCurrentServer, std::string_view kind, bool fixedPorts,
                             bool fallbackUsed, bool hasChain);

}  // namespace ListenerFailure

}  // namespace duvela
