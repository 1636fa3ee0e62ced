// The IPv4 addresses of one named network interface, as dotted-decimal texts in the order the
// system lists them; the stream server passes them to the connection-route detection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duvela::InterfaceAddresses {

// Empty for an empty name, an unknown or down interface, or when the list cannot be read.
std::vector<std::string> ipv4(std::string_view interfaceName);

}  // namespace duvela::InterfaceAddresses
