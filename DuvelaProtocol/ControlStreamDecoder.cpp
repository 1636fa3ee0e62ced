/*
 * Turns raw connection bytes into control messages in two layers. `consumeFrames` walks complete
 * frames in one span and reports how far it got, while `feed` decides whether that span is the
 * caller's bytes or the held buffer and keeps the unread tail. `feedOrThrow` and `usableMessages`
 * only reinterpret the resulting `Output`. The `broken_` flag ties it together: once set, later
 * feeds stop before reading anything.
 */
#include "DuvelaProtocol/ControlStreamDecoder.h"

#include <fmt/format.h>

namespace duvela {

namespace {

constexpr std::size_t kKeptCapacity = 64 * 1024;

// Big-endian, so bytes 00 00 01 02 give 258. Each byte is widened before its shift because a plain
// `int` shift by 24 could reach the sign bit.
std::uint32_t readLength(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

std::string ControlStreamDecoder::DecodeError::description() const {
    if (const auto* tooLarge = std::get_if<TooLarge>(&error))
        return fmt::format("control frame too large: {}", tooLarge->length);
    return fmt::format("control frame not decodable: {}", std::get<BadJSON>(error).text);
}

std::size_t ControlStreamDecoder::consumeFrames(std::span<const std::uint8_t> data, Output& out) {
    std::size_t at = 0;
    // `at` never passes `data.size()`, so these unsigned subtractions cannot wrap.
    while (data.size() - at >= ControlFraming::lengthBytes) {
        const std::uint32_t length = readLength(data.data() + at);
        // Tested before waiting for the body; otherwise an oversized frame would be buffered
        // first.
        if (static_cast<std::int64_t>(length) > ControlFraming::maxFrameBytes) {
            broken_ = true;
            out.fatal = TooLarge{static_cast<std::int64_t>(length)};
            return data.size();
        }
        // A zero length passes here and hands an empty body to the decoder.
        if (data.size() - at - ControlFraming::lengthBytes < length) break;
        const auto* body =
            reinterpret_cast<const char*>(data.data() + at + ControlFraming::lengthBytes);
        auto message = ControlMessage::decode(std::string_view(body, length));
        if (message) {
            out.messages.push_back(std::move(*message));
        } else {
            out.skipped.push_back(std::move(message.error().text));
        }
        // Runs after a failed decode too, since the length alone marks the next frame. With length
        // 2 and 9 bytes available, `at` becomes 6 and the 3 left over wait for the next feed.
        at += ControlFraming::lengthBytes + length;
    }
    return at;
}

ControlStreamDecoder::Output ControlStreamDecoder::feed(std::span<const std::uint8_t> bytes) {
    Output out;
    if (broken_) {
        out.fatal = TooLarge{-1};
        return out;
    }
    if (buffer_.empty()) {
        // The common case: nothing is pending, so frames are decoded straight from the caller's
        // bytes and only an incomplete tail is copied.
        const std::size_t used = consumeFrames(bytes, out);
        if (!broken_)
            buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    } else {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        // The span views `buffer_` itself, so the buffer may only be changed after this call
        // returns.
        const std::size_t used = consumeFrames(buffer_, out);
        if (!broken_)
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // A broken stream never reads another byte, and a connection that once carried a large
    // frame should not keep its memory while idle: release the buffer in both cases.
    if (broken_ || (buffer_.empty() && buffer_.capacity() > kKeptCapacity)) Bytes().swap(buffer_);
    return out;
}

std::expected<std::vector<ControlMessage>, ControlStreamDecoder::DecodeError>
ControlStreamDecoder::feedOrThrow(std::span<const std::uint8_t> bytes) {
    Output out = feed(bytes);
    // A fatal length is reported ahead of any undecodable body from the same feed.
    if (out.fatal) return std::unexpected(DecodeError{*out.fatal});
    if (!out.skipped.empty()) return std::unexpected(DecodeError{BadJSON{out.skipped.front()}});
    return std::move(out.messages);
}

ControlStreamDecoder::Usable ControlStreamDecoder::Output::usableMessages(bool trusted) const& {
    // The copy is an rvalue, so this picks the `&&` overload, which may move the messages out
    // without touching the original.
    return Output(*this).usableMessages(trusted);
}

ControlStreamDecoder::Usable ControlStreamDecoder::Output::usableMessages(bool trusted) && {
    const bool faulty = fatal.has_value() || !skipped.empty();
    if (!faulty) return {std::move(messages), false};
    if (!trusted) return {{}, true};
    // For a trusted peer, two messages and one skipped frame give both messages and no close.
    return {std::move(messages), fatal.has_value()};
}

}  // namespace duvela
