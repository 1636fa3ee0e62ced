// The few cryptographic primitives portable code needs (key derivation, proofs, new keys),
// backed by the system's crypto library. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "DuvelaBase/Bytes.h"

namespace duvela::platform::crypto {

inline constexpr std::size_t sha256Size = 32;

// HMAC-SHA256 of `message` under `key`; always 32 bytes.
Bytes hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// `count` bytes from the system's cryptographic random generator. Aborts when the generator
// cannot deliver: a key made of anything else must never be used.
Bytes randomBytes(std::size_t count);

// Equality whose running time depends only on the lengths, never on where the bytes differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace duvela::platform::crypto
