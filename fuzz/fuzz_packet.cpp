// Video datagram readers on arbitrary bytes: whatever they accept must write back to the same
// bytes, and nothing may read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/NackPayload.h"
#include "DuvelaProtocol/PacketHeader.h"

using namespace duvela;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (const auto decoded = PacketHeader::decode(input)) {
        Bytes again;
        decoded->header.encode(again);
        // The size is compared first, so the byte comparison covers exactly one header at the
        // front of the input.
        if (again.size() != PacketHeader::size ||
            !std::equal(again.begin(), again.end(), input.begin()))
            std::abort();
        if (decoded->payload.size() != size - PacketHeader::size) std::abort();
    }

    // The flag travels outside these bytes, so the same input is read both ways, and a refusal of
    // one reading still lets the other run.
    for (bool hasSets : {false, true}) {
        const auto payload = FramePayload::decode(input, hasSets);
        if (!payload) continue;
        const auto written = FramePayload::encode(payload->parameterSets, payload->frame);
        if (!written || *written != Bytes(input.begin(), input.end())) std::abort();
    }

    // Unlike the frame payload, the list may be written back shorter than the input, but it must
    // then equal the input's front. Checking the size first keeps std::equal from reading past the
    // input's end.
    if (const auto indices = NackPayload::decode(input)) {
        const auto written = NackPayload::encode(*indices);
        if (!written || written->size() > size ||
            !std::equal(written->begin(), written->end(), input.begin()))
            std::abort();
    }
    return 0;
}
