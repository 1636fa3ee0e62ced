// The reader of a typed address on arbitrary text (the first byte says whether a default port is
// given). Whatever it accepts has a host and a port, and the address written back in its plain
// form reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "DuvelaProtocol/ManualAddress.h"

using namespace duvela;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Brackets where the reader would otherwise take the host apart or trim it: a colon in it,
// brackets around it, or a space or tab at either end.
std::string written(const ManualAddress::Endpoint& endpoint) {
    const std::string& host = endpoint.host;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool bracket = host.find(':') != std::string::npos || blank(host.front()) ||
                         blank(host.back()) ||
                         (host.size() >= 2 && host.front() == '[' && host.back() == ']');
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool withDefault = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto port = withDefault ? std::optional(ManualAddress::defaultPort) : std::nullopt;

    const auto endpoint = ManualAddress::parse(text, port);
    if (!endpoint) return 0;
    check(!endpoint->host.empty() && endpoint->port != 0);
    const auto again = ManualAddress::parse(written(*endpoint));
    check(again.has_value());
    check(*again == *endpoint);
    return 0;
}
