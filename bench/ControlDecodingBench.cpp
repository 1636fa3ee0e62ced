// Control decoding throughput: the stream decoder (framing, JSON parsing and the records' own
// checks) on a realistic mix of control traffic, against nlohmann::json::parse alone on the same
// bodies. The difference is what the protocol's rules cost on top of parsing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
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

// Read as a TLS connection delivers it: pieces of up to 65,536 bytes.
void BM_ControlStreamDecoder(benchmark::State& state) {
    const auto& stream = traffic().stream;
    for (auto _ : state) {
        duvela::ControlStreamDecoder decoder;
        std::size_t decoded = 0;
        for (std::size_t at = 0; at < stream.size(); at += 65'536) {
            const auto n = std::min<std::size_t>(65'536, stream.size() - at);
            auto out = decoder.feed(std::span(stream.data() + at, n));
            decoded += out.messages.size();
        }
        if (decoded != traffic().bodies.size()) state.SkipWithError("messages lost");
        benchmark::DoNotOptimize(decoded);
    }
    setRates(state);
}
BENCHMARK(BM_ControlStreamDecoder);

void BM_JSONParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& body : traffic().bodies) {
            auto value = nlohmann::json::parse(body);
            benchmark::DoNotOptimize(value);
        }
    }
    setRates(state);
}
BENCHMARK(BM_JSONParseOnly);

// Keeps the figures of each benchmark so the comparison can be printed after the table.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) figures[run.benchmark_name()] = run.counters;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, benchmark::UserCounters> figures;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const auto decoder = recorder.figures.find("BM_ControlStreamDecoder");
    const auto parse = recorder.figures.find("BM_JSONParseOnly");
    if (decoder == recorder.figures.end() || parse == recorder.figures.end()) return 0;
    const double dm = decoder->second.at("msgs/s"), dmb = decoder->second.at("MB/s");
    const double pm = parse->second.at("msgs/s"), pmb = parse->second.at("MB/s");
    fmt::print("\ncontrol decoding ({} messages, {} body bytes, mean {:.0f} bytes)\n",
               traffic().bodies.size(), bodyBytes(),
               static_cast<double>(bodyBytes()) / static_cast<double>(traffic().bodies.size()));
    fmt::print("  ControlStreamDecoder.feed : {:>12.0f} msgs/s  {:>8.1f} MB/s\n", dm, dmb);
    fmt::print("  nlohmann::json::parse only: {:>12.0f} msgs/s  {:>8.1f} MB/s\n", pm, pmb);
    fmt::print("  decoder / parse           : {:>12.2f}\n", dm / pm);
    return 0;
}
