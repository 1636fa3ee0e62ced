// Feeds arbitrary bytes to the control stream decoder as a peer would send them, cut into pieces
// whose sizes come from the input itself, and checks what must hold whatever the peer sends:
// the decoder never holds more than one incomplete maximal frame between feeds, a broken stream
// stays broken, and every message it yields encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "DuvelaProtocol/ControlStreamDecoder.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

duvela::ControlMessage withoutUnknownCodec(const duvela::ControlMessage& m) {
    if (m.kind() != duvela::ControlMessage::Kind::streamConfig) return m;
    auto config = m.payload<duvela::StreamConfigMessage>();
    config.unknownCodec.reset();
    return duvela::ControlMessage::streamConfig(config);
}

void checkRoundTrip(const duvela::ControlMessage& message) {
    // A huge exponent reads as infinity, which JSON cannot carry back out: not a round trip.
    auto text = message.encode();
    if (!text) return;
    auto again = duvela::ControlMessage::decode(*text);
    check(again.has_value());
    check(*again == withoutUnknownCodec(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The cut points come from a small generator seeded by the input, so the same input always
    // takes the same path, and the frames themselves stay at the front where seeds put them.
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (std::size_t i = 0; i < size && i < 8; ++i) state = state * 31 + data[i];
    const bool smallPieces = (state & 3) == 0;

    duvela::ControlStreamDecoder decoder;
    bool broken = false;
    std::size_t at = 0;
    while (at < size) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t room = size - at;
        const std::size_t piece = smallPieces ? 1 + state % 7 : 1 + state % room;
        const auto bytes = input.subspan(at, piece < room ? piece : room);
        at += bytes.size();

        auto out = decoder.feed(bytes);
        check(decoder.bufferedBytes() <= duvela::ControlStreamDecoder::maxHeldBytes);
        if (broken) {
            check(out.fatal && out.fatal->length == -1);
            check(out.messages.empty() && out.skipped.empty());
        }
        if (out.fatal) {
            check(decoder.broken() && decoder.bufferedBytes() == 0);
            check(out.fatal->length == -1 ||
                  out.fatal->length > duvela::ControlFraming::maxFrameBytes);
            broken = true;
        }
        for (const auto& message : out.messages) checkRoundTrip(message);
    }
    return 0;
}
