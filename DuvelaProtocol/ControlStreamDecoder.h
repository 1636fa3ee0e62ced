// Cuts the bytes of a control connection, delivered in pieces of any size, into frames and
// decodes each body as one control message. One decoder per receiving connection, fed by one
// queue at a time. An undecodable body costs only its frame; a length above the limit breaks the
// stream for good, as soon as the 4 length bytes are in and before any body byte is kept, so a
// peer can never make the decoder hold more than 4 + 1,048,575 bytes between feeds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ControlMessage.h"

namespace duvela {

class ControlStreamDecoder {
  public:
    static constexpr std::size_t maxHeldBytes =
        ControlFraming::lengthBytes + static_cast<std::size_t>(ControlFraming::maxFrameBytes) - 1;

    struct TooLarge {
        // The announced length (1,048,577 to 4,294,967,295), or -1 on every feed after the break.
        std::int64_t length = 0;
        bool operator==(const TooLarge&) const = default;
    };
    struct BadJSON {
        std::string text;
        bool operator==(const BadJSON&) const = default;
    };
    struct DecodeError {
        std::variant<TooLarge, BadJSON> error;
        std::string description() const;
        bool operator==(const DecodeError&) const = default;
    };

    struct Usable {
        std::vector<ControlMessage> messages;
        bool close = false;
        bool operator==(const Usable&) const = default;
    };

    struct Output {
        std::vector<ControlMessage> messages;  // in stream order
        std::vector<std::string> skipped;      // one text per undecodable frame, in stream order
        std::optional<TooLarge> fatal;         // present when the stream is broken

        // Before the peer is trusted any fault drops the whole feed and closes; afterwards bad
        // frames are only skipped and a fatal error closes after the messages before it.
        Usable usableMessages(bool trusted) const&;
        Usable usableMessages(bool trusted) &&;
        bool operator==(const Output&) const = default;
    };

    Output feed(std::span<const std::uint8_t> bytes);
    // `feed`, with the first fault as the error; the feed's messages are dropped then.
    std::expected<std::vector<ControlMessage>, DecodeError> feedOrThrow(
        std::span<const std::uint8_t> bytes);

    bool broken() const { return broken_; }
    // Bytes held for a frame not yet complete.
    std::size_t bufferedBytes() const { return buffer_.size(); }

  private:
    // Consumes every complete frame of `data` and returns how many bytes it used; on a too-large
    // length it breaks the stream.
    std::size_t consumeFrames(std::span<const std::uint8_t> data, Output& out);

    Bytes buffer_;  // always begins at a frame boundary
    bool broken_ = false;
};

}  // namespace duvela
