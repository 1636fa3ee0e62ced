/*
 * Turns what can be learned about the firewall into facts, and the facts into the fixed phrases
 * the firewall check reads. Facts come from a chain of sources in order of how much they tell:
 * firewalld's answer first, then the kernel's module lists, then ufw's switch, and the first to
 * settle anything ends the search. Whatever stays unknown travels as an empty optional, so a
 * question about it gets no answer, not a guess. The functions share no state, and the text
 * parsers take their input as arguments.
 */
#include "Platform/Firewall/FirewallFacts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "Platform/Firewall/LinuxFirewalld.h"

namespace duvela::platform {

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. Stripping
// "\r" lets files with CRLF line ends parse the same.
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

// firewalld's own rule for a zone's name: letters and digits of any script, "_", "-" and "/". A
// name of other characters is not printed: it could pass for a phrase or a line of its own.
bool isZoneName(std::string_view name) {
    // Bytes from 0x80 up pass undecoded, which lets UTF-8 letters through. The cast matters:
    // isalnum is undefined for a negative char.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || std::isalnum(byte) || c == '_' || c == '-' || c == '/';
    });
}

}  // namespace

std::optional<std::string> firewallAnswer(std::string_view question, const FirewallFacts& facts,
                                          const FirewallQuery& query) {
    if (question == "--getglobalstate") {
        if (!facts.enabled) return std::nullopt;
        if (!*facts.enabled) return "Firewall is disabled. (State = 0)";
        // An empty blockAll does not equal true, so an unknown block-all state still reports State
        // = 1.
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
        std::string answer;
        if (facts.portOpen) {
            const std::string verdict = *facts.portOpen ? " is permitted" : " is blocked";
            if (query.tcpPort == query.udpPort)
                answer = "TCP and UDP port " + std::to_string(query.tcpPort) + verdict;
            else
                answer = "Incoming TCP to port " + std::to_string(query.tcpPort) +
                         " and UDP to port " + std::to_string(query.udpPort) + verdict;
        }
        // The zone can stand alone: with portOpen unknown and zone "home" the answer is just
        // "Zone: home". With both ports 47123 and open, it is "TCP and UDP port 47123 is
        // permitted", then the zone on a second line.
        if (facts.zone && isZoneName(*facts.zone))
            answer += (answer.empty() ? "Zone: " : "\nZone: ") + *facts.zone;
        if (answer.empty()) return std::nullopt;
        return answer;
    }
    return std::nullopt;
}

// The last line with a yes or no wins; any other value leaves the earlier result standing.
// ENABLED="Yes" loses its quotes, is lowered to "yes" and gives true.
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
        // The size test keeps a lone quote, which is its own first and last character, from
        // counting as a quoted pair.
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

// True needs proof from both lists, so each failure to read returns false, meaning "cannot tell".
// The paths under root have no leading slash, since appending an absolute path would replace root.
bool kernelFiltersNothing(const std::filesystem::path& root) {
    std::ifstream modules(root / "proc/modules");
    std::ifstream release(root / "proc/sys/kernel/osrelease");
    std::string version;
    if (!modules || !release || !std::getline(release, version) || version.empty()) return false;
    std::ifstream builtIn(root / "lib/modules" / version / "modules.builtin");
    if (!builtIn) return false;
    // nftables, and the tables iptables, ip6tables, arptables and ebtables build on.
    const auto filters = [](std::string name) {
        // Module file names may use "-" where the loaded list shows "_", so both are compared in
        // one spelling.
        std::ranges::replace(name, '-', '_');
        return name == "nf_tables" || name == "x_tables";
    };
    for (std::string line; std::getline(modules, line);)
        if (filters(line.substr(0, line.find(' ')))) return false;
    // Entries here are paths: "kernel/net/netfilter/nf_tables.ko" has the stem "nf_tables".
    for (std::string line; std::getline(builtIn, line);)
        if (filters(std::filesystem::path(trimmed(line)).stem().string())) return false;
    return true;
}

FirewallFacts readFirewallFacts(const std::filesystem::path& root, const FirewallQuery& query) {
    if (auto firewalld = readFirewalld(query)) return *firewalld;
    if (kernelFiltersNothing(root)) return FirewallFacts{false, std::nullopt, std::nullopt};
    // ufw keeps its rules where only root can read them: that it is on is all it tells. Switched
    // off, it says nothing of the rules other programs left.
    std::ifstream in(root / "etc/ufw/ufw.conf");
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (in && ufwEnabled(text.str()) == true)
        return FirewallFacts{true, std::nullopt, std::nullopt};
    // Reached also when ufw says "no" or its file cannot be read; with each fact empty,
    // firewallAnswer answers nothing.
    return {};
}

}  // namespace duvela::platform
