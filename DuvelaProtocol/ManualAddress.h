// Reading the address a user types to reach a Mac by hand ("192.168.1.5", "host:5000",
// "[fe80::1]:6000", full-width forms included). Used by the phone side and by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duvela::ManualAddress {

inline constexpr std::uint16_t defaultPort = 47123;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// Host and port, or nothing. The host is not validated beyond the bracket and colon rules.
std::optional<Endpoint> parse(std::string_view text,
                              std::optional<std::uint16_t> defaultPort = std::nullopt);

}  // namespace duvela::ManualAddress
