// Standard Base64 (RFC 4648 alphabet, "=" padding) as the JSON of the control channel carries
// byte strings. Decoding is strict: anything that the standard encoder would not have written is
// rejected, because both ends must agree on the exact bytes of keys and proofs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DuvelaBase/Bytes.h"

namespace duvela::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> decode(std::string_view text);

}  // namespace duvela::base64
