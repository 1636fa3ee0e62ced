/*
 * Encodes a control message as text and puts its length in front. `encode` produces the body and
 * hands it to `frame`, which makes the size check for both entry points; a failure of either step
 * comes back as an `EncodeError` value.
 */
#include "DuvelaProtocol/ControlFraming.h"

#include <fmt/format.h>

namespace duvela::ControlFraming {

std::string EncodeError::description() const {
    switch (reason) {
        case Reason::unencodable:
            return fmt::format("control message cannot be encoded: {}", detail);
        case Reason::tooLarge:
            return fmt::format("control message of {} bytes exceeds the frame limit of {} bytes",
                               bodyBytes, maxFrameBytes);
    }
    return "control message cannot be framed";
}

std::expected<Bytes, EncodeError> frame(std::string_view body) {
    const auto size = static_cast<std::int64_t>(body.size());
    // Checked before the narrowing to 32 bits, so the length fits its four bytes. A body of
    // exactly 1048576 bytes still passes.
    if (size > maxFrameBytes)
        return std::unexpected(EncodeError{EncodeError::Reason::tooLarge, {}, size});
    const auto n = static_cast<std::uint32_t>(size);
    Bytes out;
    out.reserve(lengthBytes + body.size());
    // Highest byte first: a body of 258 bytes starts with 0, 0, 1, 2.
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::expected<Bytes, EncodeError> encode(const ControlMessage& message) {
    auto body = message.encode();
    if (!body)
        return std::unexpected(
            EncodeError{EncodeError::Reason::unencodable, std::move(body.error().text), 0});
    return frame(*body);
}

}  // namespace duvela::ControlFraming
