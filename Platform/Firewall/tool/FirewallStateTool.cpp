// duvela-firewall-state: answers the firewall check's questions ("--getglobalstate",
// "--getblockall", "--getappblocked <path>") from what this user may read of the firewall,
// one phrase on standard output. Prints nothing (and exits with 1) when the answer is not known.
// Options before the question: "--port N" (the stream port, 47123 by default) and "--root DIR"
// (where to read configuration files from, "/" by default).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Firewall/FirewallFacts.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::uint16_t port = 47123;  // the stream server's fixed port
    std::string root = "/";
    while (args.size() >= 2 && (args[0] == "--port" || args[0] == "--root")) {
        if (args[0] == "--port") {
            const auto [end, error] =
                std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
            if (error != std::errc() || end != args[1].data() + args[1].size()) return 2;
        } else {
            root = std::string(args[1]);
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;
    const auto facts = duvela::platform::readFirewallFacts(root, port);
    const auto answer = duvela::platform::firewallAnswer(args[0], facts, port);
    if (!answer) return 1;
    std::printf("%s\n", answer->c_str());
    return 0;
}
