// duvela-firewall-state: answers the firewall check's questions ("--getglobalstate",
// "--getblockall", "--getappblocked <path>") from what this user may read of the firewall,
// one phrase on standard output (the last one followed by the zone that decides, where that is
// not the default one). Prints nothing (and exits with 1) when the answer is not known.
// Options before the question: "--tcp-port N" and "--udp-port N" (the control and video
// listeners' ports), "--port N" (both at once; 47123, the fixed one, by default), "--interface
// NAME" (where phones come in) and "--root DIR" (where to read configuration files from, "/" by
// default).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Firewall/FirewallFacts.h"

namespace {

bool readPort(std::string_view text, std::uint16_t& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    duvela::platform::FirewallQuery query;
    std::string root = "/";
    while (args.size() >= 2) {
        const std::string_view option = args[0];
        const std::string_view value = args[1];
        if (option == "--port") {
            if (!readPort(value, query.tcpPort)) return 2;
            query.udpPort = query.tcpPort;
        } else if (option == "--tcp-port") {
            if (!readPort(value, query.tcpPort)) return 2;
        } else if (option == "--udp-port") {
            if (!readPort(value, query.udpPort)) return 2;
        } else if (option == "--interface") {
            query.interface = std::string(value);
        } else if (option == "--root") {
            root = std::string(value);
        } else {
            break;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;
    const auto facts = duvela::platform::readFirewallFacts(root, query);
    const auto answer = duvela::platform::firewallAnswer(args[0], facts, query);
    if (!answer) return 1;
    std::printf("%s\n", answer->c_str());
    return 0;
}
