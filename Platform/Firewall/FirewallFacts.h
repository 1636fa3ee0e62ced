// What an unprivileged user can learn about the machine's firewall, and the fixed phrases in which
// the firewall tool answers the firewall check: "--getglobalstate" ("(State = 0|1|2)", 2 meaning
// that every incoming connection is blocked), "--getblockall" ("Block all state set to
// enabled|disabled.") and "--getappblocked <path>" ("... is blocked" or "... is permitted", for
// the control listener's TCP port and the video listener's UDP port, then a line "Zone: NAME"
// where a zone other than the default one decides). A fact not determined gives no phrase: the
// tool prints nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace duvela::platform {

// What a phone must get through: TCP to the control listener, UDP to the video listener, both
// arriving on the interface that holds the address phones are offered (none when not known).
struct FirewallQuery {
    std::uint16_t tcpPort = 47123;
    std::uint16_t udpPort = 47123;
    std::optional<std::string> interface;
    friend bool operator==(const FirewallQuery&, const FirewallQuery&) = default;
};

struct FirewallFacts {
    std::optional<bool> enabled;
    std::optional<bool> blockAll;
    // Whether incoming connections reach both listeners: TCP on its port and UDP on its port.
    std::optional<bool> portOpen;
    // The zone whose rules decide, where it is not the one changes land in by default.
    std::optional<std::string> zone = std::nullopt;
    friend bool operator==(const FirewallFacts&, const FirewallFacts&) = default;
};

// The answer to one question, or nothing when the facts do not tell or the question is unknown.
std::optional<std::string> firewallAnswer(std::string_view question, const FirewallFacts& facts,
                                          const FirewallQuery& query);

// ufw's switch in the text of its configuration file ("ENABLED=yes"); nothing without one.
std::optional<bool> ufwEnabled(std::string_view configuration);

// Whether the kernel under `root` can hold no packet filter at all: neither nftables nor the
// older tables are loaded (its module list) or built in (its list of built-in modules). False
// whenever either list cannot be read.
bool kernelFiltersNothing(const std::filesystem::path& root);

// firewalld when it is on the system bus (see LinuxFirewalld); else off only where the kernel
// under `root` can filter nothing, on where ufw's configuration says so, and otherwise not
// determined: a stopped or crashed firewalld may leave its rules in place, and only root can list
// them.
FirewallFacts readFirewallFacts(const std::filesystem::path& root, const FirewallQuery& query);

}  // namespace duvela::platform
