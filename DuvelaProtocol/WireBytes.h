// Big-endian integers in byte buffers, for the binary formats of the video channel.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "DuvelaBase/Bytes.h"

namespace duvela::wire {

template <std::unsigned_integral T>
void putBE(Bytes& out, T value) {
    for (int shift = (static_cast<int>(sizeof(T)) - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The caller has checked that `sizeof(T)` bytes lie at `offset`.
template <std::unsigned_integral T>
T getBE(std::span<const std::uint8_t> in, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>((value << 8) | in[offset + i]);
    return value;
}

}  // namespace duvela::wire
