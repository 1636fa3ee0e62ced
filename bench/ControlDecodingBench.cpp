// Control decoding throughput: the stream decoder (framing, JSON parsing and the records' own
// checks) on a realistic mix of control traffic, against nlohmann::json::parse alone on the same
// bodies. The difference is what the protocol's rules cost on top of parsing.
//
// The table gives each side's own figures. The comparison after it runs the two sides in turns,
// in a random order each round, so that both meet the same load on the machine, and reports the
// median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "tests/support/ControlMessageSamples.h"

namespace {

using duvela::ControlMessage;
using Kind = ControlMessage::Kind;

struct Traffic {
    std::vector<std::string> bodies;
    duvela::Bytes stream;
};

// A streaming session's mix, by share of messages: mostly pointer events and frame reports, a
// statistics message and its echo each second, settings, pauses, typing and the odd geometry
// change or session opening.
const Traffic& traffic() {
    static const Traffic t = [] {
        const auto samples = duvela::testing::everyKindOfControlMessage();
        auto sample = [&](Kind k) { return samples[static_cast<std::size_t>(k)]; };
        const std::vector<std::pair<Kind, int>> shares = {
            {Kind::pointer, 45},        {Kind::frameReports, 15},   {Kind::receiverStats, 8},
            {Kind::controlEcho, 8},     {Kind::keyboard, 6},        {Kind::keyboardResult, 5},
            {Kind::pointerResult, 4},   {Kind::sessionSettings, 3}, {Kind::pause, 2},
            {Kind::displayGeometry, 2}, {Kind::hello, 1},           {Kind::streamConfig, 1},
        };
        Traffic out;
        for (int round = 0; round < 20; ++round) {
            for (const auto& [kind, share] : shares) {
                for (int i = 0; i < share; ++i) {
                    ControlMessage m = sample(kind);
                    if (kind == Kind::pointer) {
                        auto p = m.payload<duvela::PointerEventMessage>();
                        p.x = (i * 37 % 1000) / 1000.0;
                        p.y = (round * 53 % 1000) / 1000.0;
                        m = ControlMessage::pointer(p);
                    }
                    auto body = m.encode().value();
                    auto framed = duvela::ControlFraming::frame(body).value();
                    out.stream.insert(out.stream.end(), framed.begin(), framed.end());
                    out.bodies.push_back(std::move(body));
                }
            }
        }
        return out;
    }();
    return t;
}

std::size_t bodyBytes() {
    std::size_t n = 0;
    for (const auto& b : traffic().bodies) n += b.size();
    return n;
}

void setRates(benchmark::State& state) {
    const auto messages = static_cast<double>(traffic().bodies.size());
    state.counters["msgs/s"] =
        benchmark::Counter(messages, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bodyBytes()) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Read as a TLS connection delivers it: pieces of up to 65,536 bytes. The messages decoded.
std::size_t decodeStream() {
    const auto& stream = traffic().stream;
    duvela::ControlStreamDecoder decoder;
    std::size_t decoded = 0;
    for (std::size_t at = 0; at < stream.size(); at += 65'536) {
        const auto n = std::min<std::size_t>(65'536, stream.size() - at);
        auto out = decoder.feed(std::span(stream.data() + at, n));
        decoded += out.messages.size();
        benchmark::DoNotOptimize(out);
    }
    return decoded;
}

void parseBodies() {
    for (const auto& body : traffic().bodies) {
        auto value = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(value);
    }
}

void BM_ControlStreamDecoder(benchmark::State& state) {
    for (auto _ : state) {
        if (decodeStream() != traffic().bodies.size()) state.SkipWithError("messages lost");
    }
    setRates(state);
}
BENCHMARK(BM_ControlStreamDecoder);

void BM_JSONParseOnly(benchmark::State& state) {
    for (auto _ : state) parseBodies();
    setRates(state);
}
BENCHMARK(BM_JSONParseOnly);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// Seconds one side takes for `passes` passes over the traffic.
template <class Work>
double timed(int passes, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides in turns: each round runs one batch of each, the order drawn at random, and yields
// the ratio of the decoder's message rate to the parser's.
void compareInterleaved(int rounds) {
    constexpr int passes = 4;
    const auto messages = static_cast<double>(traffic().bodies.size()) * passes;
    if (decodeStream() != traffic().bodies.size()) {
        fmt::print("control decoding: messages lost\n");
        return;
    }
    parseBodies();

    std::mt19937 random(std::random_device{}());
    std::vector<double> decoderRates, parseRates, ratios;
    for (int round = 0; round < rounds; ++round) {
        double decoderSeconds = 0, parseSeconds = 0;
        if (random() % 2 == 0) {
            decoderSeconds = timed(passes, decodeStream);
            parseSeconds = timed(passes, parseBodies);
        } else {
            parseSeconds = timed(passes, parseBodies);
            decoderSeconds = timed(passes, decodeStream);
        }
        decoderRates.push_back(messages / decoderSeconds);
        parseRates.push_back(messages / parseSeconds);
        ratios.push_back(parseSeconds / decoderSeconds);
    }
    const double bytesPerMessage =
        static_cast<double>(bodyBytes()) / static_cast<double>(traffic().bodies.size());
    fmt::print(
        "\ncontrol decoding, interleaved ({} rounds of {} messages per side, mean {:.0f} "
        "body bytes)\n",
        rounds, traffic().bodies.size() * passes, bytesPerMessage);
    const double dm = median(decoderRates), pm = median(parseRates);
    fmt::print("  ControlStreamDecoder.feed : {:>12.0f} msgs/s  {:>8.1f} MB/s  (median)\n", dm,
               dm * bytesPerMessage / 1e6);
    fmt::print("  nlohmann::json::parse only: {:>12.0f} msgs/s  {:>8.1f} MB/s  (median)\n", pm,
               pm * bytesPerMessage / 1e6);
    fmt::print(
        "  decoder / parse           : {:>12.2f}  median of rounds (quartiles {:.2f} to "
        "{:.2f})\n",
        median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const char* rounds = std::getenv("DUVELA_BENCH_ROUNDS");
    compareInterleaved(rounds != nullptr ? std::max(1, std::atoi(rounds)) : 41);
    return 0;
}
