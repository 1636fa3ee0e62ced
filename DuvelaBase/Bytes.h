// Byte buffers as they travel on the wire and through the platform layer: keys, proofs, tokens,
// datagrams. The base vocabulary sits below every module, the platform layer included.
#pragma once

#include <cstdint>
#include <vector>

namespace duvela {

using Bytes = std::vector<std::uint8_t>;

}  // namespace duvela
