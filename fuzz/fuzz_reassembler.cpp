// The reassembler fed a stream of fragments built from the input: numbering that jumps, wraps and
// restarts, fragment fields that disagree, time that passes. Besides memory safety it must keep
// its one promise to the decoder: frames and losses come out in serial order, each number once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

#include "DuvelaProtocol/Reassembler.h"

using namespace duvela;

namespace {

// Gives zeros once the bytes run out, so a step that starts near the end still completes; the main
// loop tests for the end itself.
struct Input {
    std::span<const std::uint8_t> bytes;
    std::uint8_t next() {
        if (bytes.empty()) return 0;
        const std::uint8_t b = bytes.front();
        bytes = bytes.subspan(1);
        return b;
    }
};

// Signed distance from b to a that survives the 32-bit wrap: a = 2 and b = 0xFFFFFFFE give 4, so a
// is the later one.
std::int32_t serialDiff(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{{data, size}};
    Reassembler::Config config;
    const std::uint8_t mode = in.next();
    // The high four bits scale the deadline from 20 ms (0) to 320 ms (15).
    if (mode & 1) config.lossDeadlineNs = 20'000'000 * (1 + (mode >> 4));
    if (mode & 2) config.keyframeLossDeadlineNs = 60'000'000;
    config.maxWholeFrameNacks = (mode >> 2) & 3;
    Reassembler r(config);

    // Starts close to the wrap: a byte of 0 gives 0xFFFFFFF0, 16 gives 0 and 255 gives 239.
    std::uint32_t seq = 0xFFFFFFF0u + in.next();
    std::uint64_t now = 1'000'000'000;
    std::optional<std::uint32_t> lastOut;
    Bytes payload;

    // Each event must start after the last number given out. A loss covers first to last
    // inclusive, so lastOut moves to its end and a later frame inside that range aborts.
    auto check = [&](const std::vector<Reassembler::Event>& events) {
        for (const auto& e : events) {
            if (const auto* f = std::get_if<Reassembler::FrameReady>(&e)) {
                if (lastOut && serialDiff(f->frame.frameSeq, *lastOut) <= 0) std::abort();
                lastOut = f->frame.frameSeq;
            } else if (const auto* l = std::get_if<Reassembler::Lost>(&e)) {
                if (lastOut && serialDiff(l->first, *lastOut) <= 0) std::abort();
                if (serialDiff(l->last, l->first) < 0) std::abort();
                lastOut = l->last;
            } else {
                lastOut.reset();  // a resync starts a new numbering
            }
        }
    };

    while (!in.bytes.empty()) {
        const std::uint8_t op = in.next();
        const auto delta = static_cast<std::int8_t>(in.next());
        // The top two bits choose a small step, a jump in multiples of 256 or, for the values 2
        // and 3, no move, which lets several fragments land in one frame.
        switch (op >> 6) {
            case 0:
                // The cast keeps the sign through wraparound: a delta of -1 becomes 0xFFFFFFFF,
                // and adding it steps back by one.
                seq += static_cast<std::uint32_t>(delta);
                break;
            case 1:
                seq += static_cast<std::uint32_t>(delta) << 8;  // jumps past the windows
                break;
            default:
                break;
        }
        now += std::uint64_t{in.next()} * 1'000'000;
        if ((op & 0x0F) == 0x0F) {
            check(r.poll(now));
            r.nackRequests(now);
            continue;
        }
        PacketHeader h(PacketType::videoFragment, 1);
        if ((op & 0x0F) == 0x0E) h.type = static_cast<PacketType>(1 + in.next() % 6);
        h.frameSeq = seq;
        // The count runs from 0 to 7 and the index from 0 to 8, so empty frames and indices at or
        // past the count both occur.
        h.fragCount = static_cast<std::uint16_t>(in.next() % 8);
        h.fragIndex = static_cast<std::uint16_t>(in.next() % 9);
        h.flags = PacketFlags(in.next());
        const std::size_t length = in.next() % 24;
        // The size usually agrees with the fragments (length 10 and count 3 give 30), but a byte
        // divisible by 8 replaces it with an unrelated one.
        h.frameBytes =
            static_cast<std::uint32_t>(in.next() % 8 == 0 ? in.next() * 97u : length * h.fragCount);
        payload.assign(length, static_cast<std::uint8_t>(op));
        check(r.insert(h, payload, now));
        if (op & 0x10) r.nackRequests(now);
    }
    // Ten seconds on, far past the deadlines that the mode byte can set, so what is released at
    // the end passes the same order check.
    check(r.poll(now + 10'000'000'000));
    return 0;
}
