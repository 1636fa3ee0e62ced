// This machine's IPv4 addresses as the model lists them: read from the network path, in its offer
// order (physical interfaces first, then other ones by name, container and virtual-machine bridges
// last), so that a bridge never crowds out the addresses a phone can reach.
#pragma once

#include <string>
#include <vector>

#include "Duvela/Model/LocalAddress.h"
#include "Platform/NetworkPath/NetworkPath.h"

namespace duvela::LocalAddresses {

// Backed by a device of this machine (not a bridge, tunnel, veth or dummy).
bool isPhysical(const std::string& interfaceName);

// The path's addresses in its order, without port or kind.
std::vector<LocalAddress> of(const platform::NetworkPath& path);

}  // namespace duvela::LocalAddresses
