// Byte buffers as they travel on the wire: keys, proofs, tokens, datagrams.
#pragma once

#include <cstdint>
#include <vector>

namespace duvela {

using Bytes = std::vector<std::uint8_t>;

}  // namespace duvela
