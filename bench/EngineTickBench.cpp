// The engine's once-a-second work with a phone connected: one captured frame handed to the
// pipeline, the phone's statistics report (its record and the rate decisions) and the tick with
// its capture, sender and encoder figures and its "send_second" record, all written to a real run
// log. Time is virtual, so a second of it costs only the work done in it; the figure is the wall
// time of that work. The rig is the engine tests' own, without the test framework running.
#include <benchmark/benchmark.h>

#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace {

using namespace duvela;

class TickRig final : public duvela::testing::EngineRig {
  public:
    void TestBody() override {}

    bool connect() {
        startEngine();
        watcher = connectPhone();
        return engine && engine->phase().is(PhaseKind::streaming);
    }
    void second() {
        deliverFrame();
        watcher->send(ControlMessage::receiverStats(stats));
        clock->advance(duvela::testing::kEngineSecond);
    }
    std::size_t records() const { return count("send_second"); }

    std::shared_ptr<duvela::testing::PhoneSimulator> watcher;
    ReceiverStatsMessage stats = [] {
        ReceiverStatsMessage s;
        s.decodedFrames = 60;
        s.receivedFrames = 60;
        s.encodedToReceivedP95Ms = 40;
        s.latencyP50Ms = 35;
        s.smoothDisplay = true;
        s.batteryLevel = 0.8;
        s.thermal = "nominal";
        return s;
    }();
};

void BM_EngineSecondWithPhone(benchmark::State& state) {
    TickRig rig;
    if (!rig.connect()) {
        state.SkipWithError("the phone did not reach streaming");
        return;
    }
    const auto before = rig.records();
    std::int64_t seconds = 0;
    for (auto _ : state) {
        rig.second();
        ++seconds;
    }
    // Every second wrote its record.
    state.counters["records_per_second"] =
        static_cast<double>(rig.records() - before) / static_cast<double>(seconds);
}
BENCHMARK(BM_EngineSecondWithPhone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
