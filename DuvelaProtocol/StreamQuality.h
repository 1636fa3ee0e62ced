// The quality level both sides name in settings, with its nominal bit rate.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

// Adding a level means extending the list, the bit rate switch and the JSON names below as well.
enum class StreamQuality { saver, standard, high };

inline constexpr std::array<StreamQuality, 3> allStreamQualities = {
    StreamQuality::saver, StreamQuality::standard, StreamQuality::high};

// Bits per second.
constexpr std::int64_t bitrate(StreamQuality quality) {
    // There is no default case, so compilers can warn when a level is not handled. The return
    // after the switch covers values outside the enum, which get the standard rate.
    switch (quality) {
        case StreamQuality::saver:
            return 8'000'000;
        case StreamQuality::standard:
            return 20'000'000;
        case StreamQuality::high:
            return 35'000'000;
    }
    return 20'000'000;
}

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::StreamQuality> {
    using E = duvela::StreamQuality;
    // These texts are the values on the wire, so changing one breaks exchange with a peer that
    // uses the old text.
    static constexpr std::array<std::pair<E, std::string_view>, 3> names = {{
        {E::saver, "saver"},
        {E::standard, "standard"},
        {E::high, "high"},
    }};
};
