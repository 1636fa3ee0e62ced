// Fragmenting a frame payload into datagrams, against a plain copy of the same bytes, and
// rebuilding frames from their datagrams (header decoding included), as frames/s and MB/s.
#include <benchmark/benchmark.h>

#include <cstring>

#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/Reassembler.h"

namespace duvela {
namespace {

// A fixed seed makes the payload the same bytes on every run, so results can be compared. Bits 16
// to 23 are taken because the low bits of a generator that wraps at 2^32 repeat after very few
// steps.
Bytes framePayload(std::size_t size) {
    Bytes b(size);
    std::uint32_t x = 12345;
    for (auto& byte : b) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Call it after the timed loop, when the iteration count is final. The byte count is payload only,
// without datagram headers, and kIsRate divides the frame count by the elapsed time.
void setRates(benchmark::State& state, std::size_t bytesPerFrame) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerFrame));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Fragment(benchmark::State& state) {
    const Bytes payload = framePayload(static_cast<std::size_t>(state.range(0)));
    Fragmenter::FrameInfo info{1, 0, PacketFlags::hevc, 1, 2, 3};
    for (auto _ : state) {
        auto datagrams = Fragmenter::fragments(payload, Fragmenter::defaultDatagramSize, info);
        benchmark::DoNotOptimize(datagrams);
        // Each iteration fragments the same payload under a new frame number.
        ++info.frameSeq;
    }
    setRates(state, payload.size());
}

// The floor: the same bytes copied once into a buffer that already exists.
void BM_Memcpy(benchmark::State& state) {
    const Bytes payload = framePayload(static_cast<std::size_t>(state.range(0)));
    Bytes target(payload.size());
    for (auto _ : state) {
        std::memcpy(target.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read, since otherwise it could drop copies
        // whose result nothing uses.
        benchmark::ClobberMemory();
    }
    setRates(state, payload.size());
}

void BM_Reassemble(benchmark::State& state) {
    const Bytes payload = framePayload(static_cast<std::size_t>(state.range(0)));
    // Fragmented once, outside the timed loop, which then only patches the frame number into these
    // same datagrams.
    auto datagrams =
        *Fragmenter::fragments(payload, Fragmenter::defaultDatagramSize, {1, 0, {}, 1, 2, 3});
    Reassembler::Config config;
    config.lossDeadlineNs = 100'000'000;
    Reassembler reassembler(config);
    std::uint32_t seq = 0;
    std::uint64_t now = 1'000'000'000;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (auto& d : datagrams) {
            // Bytes 8 to 11 take the frame number, high byte first: 258 is written as 0, 0, 1, 2.
            // Without a new number each round, the reassembler would be given the same frame
            // again.
            d[8] = static_cast<std::uint8_t>(seq >> 24);
            d[9] = static_cast<std::uint8_t>(seq >> 16);
            d[10] = static_cast<std::uint8_t>(seq >> 8);
            d[11] = static_cast<std::uint8_t>(seq);
            const auto header = PacketHeader::decodeHeader(d);
            auto events =
                reassembler.insert(*header, std::span(d).subspan(PacketHeader::size), now);
            frames += events.size();
            benchmark::DoNotOptimize(events);
        }
        ++seq;
        // All datagrams of one frame arrive at one instant and the next frame 16 ms later, well
        // inside the 100 ms loss deadline.
        now += 16'000'000;
    }
    // Expects one event per iteration in total, so a frame that yields no event, or extra events
    // beside the frames, turns the run into an error instead of a misleading rate.
    if (frames != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a frame was not rebuilt");
    setRates(state, payload.size());
}

// 1,156 bytes: one full datagram; 40 KB: a typical inter frame; 400 KB: a large key frame.
BENCHMARK(BM_Fragment)->Arg(1156)->Arg(40'000)->Arg(400'000);
BENCHMARK(BM_Memcpy)->Arg(1156)->Arg(40'000)->Arg(400'000);
BENCHMARK(BM_Reassemble)->Arg(1156)->Arg(40'000)->Arg(400'000);

}  // namespace
}  // namespace duvela

BENCHMARK_MAIN();
