/*
 * Converts between bytes and Base64 text through 24-bit groups: three bytes on one side, four
 * 6-bit characters on the other. Decoding uses a reverse table built at compile time from the
 * encoder's alphabet, so the two can't drift apart, and gives up on the whole text at the first
 * fault.
 */
#include "DuvelaProtocol/Base64.h"

#include <array>

namespace duvela::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> table{};
    // -1 marks characters outside the alphabet, "=" included; a zero left there would read as "A".
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    // Empty text passes and decodes to empty bytes, not to a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts only at the end of the last group; any other "=" reaches the table and
        // fails.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const auto d = kReverse[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return std::nullopt;
            v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad == 2) {
            // The unused low bits of the last character must be zero in canonical text.
            if ((v & 0xFFFF) != 0) return std::nullopt;
        } else {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            if (pad == 1) {
                // "TWE=" gives 0x4D6100 and passes as 4D 61; "TWF=" gives 0x4D6140 and is rejected
                // for its leftover bits.
                if ((v & 0xFF) != 0) return std::nullopt;
            } else {
                out.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    return out;
}

}  // namespace duvela::base64
