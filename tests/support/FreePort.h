// A loopback port that is free for TCP and UDP at once, as the engine binds both. Another program
// may still take it before the test does: callers that can see an "address in use" say so.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace duvela::testing {

inline std::uint16_t freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(tcp);
            continue;
        }
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool both = bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(udp);
        close(tcp);
        if (both) return ntohs(address.sin_port);
    }
    return 0;
}

}  // namespace duvela::testing
