#include "Platform/Firewall/FirewallFacts.h"

#include <fstream>
#include <sstream>

#include "Platform/Firewall/LinuxFirewalld.h"

namespace duvela::platform {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string lowerASCII(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

std::optional<std::string> firewallAnswer(std::string_view question, const FirewallFacts& facts,
                                          const FirewallQuery& query) {
    if (question == "--getglobalstate") {
        if (!facts.enabled) return std::nullopt;
        if (!*facts.enabled) return "Firewall is disabled. (State = 0)";
        if (facts.blockAll == true)
            return "Firewall is blocking all incoming connections. (State = 2)";
        return "Firewall is enabled. (State = 1)";
    }
    if (question == "--getblockall") {
        if (!facts.blockAll) return std::nullopt;
        return *facts.blockAll ? "Block all state set to enabled."
                               : "Block all state set to disabled.";
    }
    if (question == "--getappblocked") {
        // The path the check passes is not repeated: a folder name could hold either phrase.
        if (!facts.portOpen) return std::nullopt;
        const std::string verdict = *facts.portOpen ? " is permitted" : " is blocked";
        if (query.tcpPort == query.udpPort)
            return "TCP and UDP port " + std::to_string(query.tcpPort) + verdict;
        return "Incoming TCP to port " + std::to_string(query.tcpPort) + " and UDP to port " +
               std::to_string(query.udpPort) + verdict;
    }
    return std::nullopt;
}

std::optional<bool> ufwEnabled(std::string_view configuration) {
    std::optional<bool> enabled;
    std::istringstream in{std::string(configuration)};
    for (std::string line; std::getline(in, line);) {
        std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || trimmed(text.substr(0, equals)) != "ENABLED")
            continue;
        std::string_view value = trimmed(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const std::string lower = lowerASCII(value);
        if (lower == "yes")
            enabled = true;
        else if (lower == "no")
            enabled = false;
    }
    return enabled;
}

FirewallFacts readFirewallFacts(const std::filesystem::path& root, const FirewallQuery& query) {
    if (auto firewalld = readFirewalld(query)) return *firewalld;
    const auto ufw = root / "etc/ufw/ufw.conf";
    std::error_code error;
    // Neither firewalld running nor ufw installed: no firewall of its own is set up.
    if (!std::filesystem::exists(ufw, error) && !error)
        return FirewallFacts{false, std::nullopt, std::nullopt};
    std::ifstream in(ufw);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    // ufw keeps its rules where only root can read them: the rest is not determined.
    return FirewallFacts{ufwEnabled(text.str()), std::nullopt, std::nullopt};
}

}  // namespace duvela::platform
