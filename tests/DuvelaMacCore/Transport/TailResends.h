// Finds the two tail resends of the newest frame among the batches a sender pipeline handed to its
// frame sink, for tests that run the pipeline in real time: NACK repairs of the same frame come
// between them and are told apart by the fragments they carry and by when they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaProtocol/PacketHeader.h"

namespace duvela::testing {

// One batch as the pipeline handed it over.
struct Handover {
    std::uint32_t seq = 0;
    std::uint64_t atNs = 0;
    std::vector<std::size_t> fragments;  // in the order handed over

    static Handover of(const std::vector<Bytes>& datagrams, std::uint64_t atNs) {
        Handover h;
        h.atNs = atNs;
        for (const auto& d : datagrams) {
            auto header = PacketHeader::decodeHeader(d);
            if (!header) continue;
            h.seq = header->frameSeq;
            h.fragments.push_back(header->fragIndex);
        }
        return h;
    }
};

struct TailResends {
    std::uint32_t seq = 0;
    double firstMs = -1;   // after the frame was handed over
    double secondMs = -1;  // likewise
    std::size_t datagrams = 0;
};

// The newest frame's first hand-over and, after it, the batches the tail rule picks for attempts 0
// and 1, each no earlier than the rule allows (130 ms; 500 ms after the first, less a little for
// the timer). None until both have come.
inline std::optional<TailResends> tailResendsOfNewest(const std::vector<Handover>& all) {
    std::optional<std::uint32_t> newest;
    for (const auto& h : all)
        if (!h.fragments.empty() && (!newest || h.seq > *newest)) newest = h.seq;
    if (!newest) return std::nullopt;
    const Handover* sent = nullptr;
    TailResends found{*newest, -1, -1, 0};
    for (const auto& h : all) {
        if (h.seq != *newest || h.fragments.empty()) continue;
        if (!sent) {
            sent = &h;
            continue;
        }
        const double ms = static_cast<double>(h.atNs - sent->atNs) / 1e6;
        const int attempt = found.firstMs < 0 ? 0 : 1;
        if (ms < (attempt == 0 ? 130.0 : found.firstMs + 480.0)) continue;
        const auto count = static_cast<std::int64_t>(sent->fragments.size());
        if (h.fragments != SenderPipeline::tailIndices(count, attempt)) continue;
        (attempt == 0 ? found.firstMs : found.secondMs) = ms;
        found.datagrams += h.fragments.size();
        if (attempt == 1) return found;
    }
    return std::nullopt;
}

// Waits in real time, at most `limit`, until the newest frame of `handovers()` was resent twice at
// the tail. A frame that waited for the encoder may still go out meanwhile; it is then the newest.
inline std::optional<TailResends> waitForTailResends(
    const std::function<std::vector<Handover>()>& handovers,
    std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto found = tailResendsOfNewest(handovers());
        if (found || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace duvela::testing
