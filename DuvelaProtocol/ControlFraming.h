// Turns one control message into the bytes of one frame: a 4-byte big-endian body length, then
// the body, the message's compact JSON. A body longer than `maxFrameBytes` is refused here: the
// peer would only end the connection on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/ControlMessage.h"

namespace duvela::ControlFraming {

inline constexpr std::int64_t maxFrameBytes = 1'048'576;
inline constexpr std::size_t lengthBytes = 4;

struct EncodeError {
    enum class Reason { unencodable, tooLarge };
    Reason reason = Reason::unencodable;
    std::string detail;          // the JSON encoder's text for `unencodable`
    std::int64_t bodyBytes = 0;  // the body's size for `tooLarge`

    std::string description() const;
    bool operator==(const EncodeError&) const = default;
};

std::expected<Bytes, EncodeError> encode(const ControlMessage& message);

// The frame of an already encoded body; the same limit applies.
std::expected<Bytes, EncodeError> frame(std::string_view body);

}  // namespace duvela::ControlFraming
