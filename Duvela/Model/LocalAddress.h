// One local IPv4 address of this machine with the kind of link it is on, as the panel lists them.
#pragma once

#include <cstdint>
#include <string>

namespace duvela {

struct LocalAddress {
    enum class Kind { wifi, wired, tethering, other };

    std::string interface;
    std::string host;
    std::uint16_t port = 0;
    Kind kind = Kind::other;

    friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

}  // namespace duvela
