// A loopback port that is free for TCP and UDP at once, as the engine binds both, for a test that
// binds it, lets it go and binds it again. It lies below the system's range of ephemeral ports:
// a port from that range is handed to any socket that connects or sends without binding (other
// tests' phones, resolvers), which on a busy machine takes it in the moments the test's engine
// does not hold it. Another program may still bind it by number: callers that can see an
// "address in use" say so.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace duvela::testing {

namespace freeport {

// Whether both a TCP and a UDP socket bind to the port now.
inline bool bindsBoth(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const bool both = tcp >= 0 && udp >= 0 &&
                      bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (udp >= 0) close(udp);
    if (tcp >= 0) close(tcp);
    return both;
}

// The first port of the ephemeral range, 32768 when the system does not say.
inline int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (range >> low >> high && low > 0 && low <= high) return low;
    return 32768;
}

}  // namespace freeport

inline std::uint16_t freePort() {
    // Above the ports services commonly bind by number (X servers' TCP ports among them).
    constexpr int lowest = 20000;
    const int end = freeport::ephemeralLow();
    if (end - lowest >= 1000) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(lowest, end - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (freeport::bindsBoth(port)) return port;
        }
    }
    // A system whose ephemeral range leaves no room below it: a port the system picks.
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
        close(tcp);
        if (freeport::bindsBoth(ntohs(address.sin_port))) return ntohs(address.sin_port);
    }
    return 0;
}

}  // namespace duvela::testing
