// The engine's seconds in virtual time: the per-second records while a phone watches and while the
// chain lingers, the network rate that follows what the phone reports, and the output rate that
// follows the phone's wishes, its heat and the display's refresh.
#include <gtest/gtest.h>

#include "DuvelaProtocol/ProtocolFeature.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"
#include "tests/DuvelaMacCore/Engine/RecordFormats.h"

namespace duvela {
namespace {

using testing::EngineRig;
using testing::kEngineSecond;
using testing::PhoneSimulator;

class EngineSecondsTest : public EngineRig {
  protected:
    // Seconds in which the screen draws one frame and every connected phone reports `stats`.
    void secondsReporting(int seconds, const ReceiverStatsMessage& stats) {
        for (int i = 0; i < seconds; ++i) {
            deliverFrame();
            for (const auto& p : phones) {
                const auto seen = p->observed();
                if (seen.controlState == platform::ConnectionState::ready && !seen.controlEnded)
                    p->send(ControlMessage::receiverStats(stats));
            }
            clock->advance(kEngineSecond);
        }
    }
    // The last session settings the phone was sent.
    std::optional<SessionSettingsMessage> lastSettings(const PhoneSimulator& p) const {
        std::optional<SessionSettingsMessage> last;
        for (const auto& m : p.observed().messages)
            if (auto s = m.payloadIf<SessionSettingsMessage>()) last = *s;
        return last;
    }
    static std::vector<std::string> violationsOf(const std::vector<nlohmann::json>& records,
                                                 const testing::RecordFormat& format) {
        std::vector<std::string> found;
        for (const auto& line : records)
            for (auto& v : testing::violations(line, format)) found.push_back(std::move(v));
        return found;
    }
};

TEST_F(EngineSecondsTest, EverySecondWithAChainWritesOneCompleteRecordOfItsKind) {
    startEngine();
    auto phone = connectPhone();
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    secondsReporting(4, ReceiverStatsMessage{});
    const auto sent = lines("send_second");
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(count("linger_second"), 0u);
    EXPECT_EQ(violationsOf(sent, testing::RecordFormats::sendSecond), std::vector<std::string>{});
    EXPECT_EQ(sent.back()["complete"], 1);
    EXPECT_NEAR(sent.back()["window_ms"].get<double>(), 1000.0, 0.001);
    EXPECT_EQ(engine->live().capturedPerSec, 1);
    // The receiver's records, one per report, are as complete.
    const auto reports = lines("receiver_report");
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(violationsOf(reports, testing::RecordFormats::receiverReport),
              std::vector<std::string>{});

    // The phone gone, the lingering chain writes its own record and a keepalive goes out while
    // nothing is captured.
    phone->close();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::lingering));
    const auto sentBefore = count("send_second");
    advanceSilently(3);
    const auto lingered = lines("linger_second");
    EXPECT_EQ(lingered.size(), 3u);
    EXPECT_EQ(count("send_second"), sentBefore);
    EXPECT_EQ(violationsOf(lingered, testing::RecordFormats::lingerSecond),
              std::vector<std::string>{});
    EXPECT_EQ(lingered.back()["paused"], false);
}

TEST_F(EngineSecondsTest, AListeningEngineOrAPhoneWithoutAChainWritesNoRecord) {
    startEngine();
    advanceSilently(3);
    EXPECT_EQ(count("send_second") + count("linger_second"), 0u);
    EXPECT_FALSE(peek(*engine).chain());
}

TEST_F(EngineSecondsTest, DelayLowersTheNetworkRateTheEncoderFollowsAndCalmBringsItBack) {
    // The phone reaches the machine through the machine's own Wi-Fi interface.
    wifi->set(platform::WiFiInterfaceState{"wlan0", true, platform::WiFiChannelBand::ghz5});
    startEngine();
    auto phone = connectPhone();
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    const auto pipeline = peek(*engine).chain()->pipeline;

    ReceiverStatsMessage congested;
    congested.decodedFrames = 30;
    congested.receivedFrames = 30;
    congested.encodedToReceivedP95Ms = 650;
    // The first ten reports after the video path opened never cut for delay.
    secondsReporting(10, congested);
    EXPECT_EQ(count("network_rate"), 0u);
    secondsReporting(6, congested);
    const auto cuts = lines("network_rate");
    ASSERT_GE(cuts.size(), 2u);
    EXPECT_EQ(cuts[0]["reason"], "delay_severe");
    EXPECT_DOUBLE_EQ(cuts[0]["scale"].get<double>(), 0.5);
    EXPECT_LT(peek(*engine).networkScale(), 0.5);
    EXPECT_DOUBLE_EQ(pipeline->networkScale(), peek(*engine).networkScale());
    EXPECT_TRUE(engine->live().networkReduced);
    ASSERT_TRUE(lastSettings(*phone));
    EXPECT_EQ(lastSettings(*phone)->networkReduced, true);
    // Repeated cuts on the machine's Wi-Fi flag the path once.
    EXPECT_EQ(count("wifi_congested"), 1u);
    EXPECT_TRUE(engine->live().wifiCongested);
    // Congestion never takes the rate below its floor.
    secondsReporting(10, congested);
    EXPECT_GE(peek(*engine).networkScale(), 0.25 - 1e-9);
    EXPECT_GE(count("network_rate_floor"), 1u);

    ReceiverStatsMessage calm = congested;
    calm.encodedToReceivedP95Ms = 40;
    secondsReporting(60, calm);
    EXPECT_DOUBLE_EQ(peek(*engine).networkScale(), 1.0);
    EXPECT_DOUBLE_EQ(pipeline->networkScale(), 1.0);
    EXPECT_EQ(lines("network_rate").back()["reason"], "calm");
    EXPECT_FALSE(engine->live().networkReduced);
    EXPECT_EQ(lastSettings(*phone)->networkReduced, false);
}

TEST_F(EngineSecondsTest, ThePhonesFiguresAreCheckedBeforeTheyAreShown) {
    startEngine();
    auto phone = connectPhone();
    ReceiverStatsMessage stats;
    stats.batteryLevel = 1.7;  // out of range: shown as full
    stats.thermal = "serious-and-then-some-long-text";
    secondsReporting(1, stats);
    EXPECT_EQ(engine->live().receiverBattery, 1.0);
    // The phone's text is clipped, not taken whole.
    ASSERT_TRUE(engine->live().receiverThermal);
    EXPECT_TRUE(engine->live().receiverThermal->starts_with("serious-and-then"));
    EXPECT_LT(engine->live().receiverThermal->size(), stats.thermal->size());
}

class EngineOutputRateTest : public EngineSecondsTest {
  protected:
    void SetUp() override {
        options.displayRefresh = 120;
        startEngine();
        auto who = phone;
        who.features.emplace_back(ProtocolFeature::highFrameRate);
        watcher = connectPhone(true, who);
        ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
        smooth.smoothDisplay = true;
    }
    std::shared_ptr<PhoneSimulator> watcher;
    ReceiverStatsMessage smooth;
};

TEST_F(EngineOutputRateTest, ASmoothPhoneOnA120HzDisplayGets120UntilItRunsHot) {
    secondsReporting(2, smooth);
    ASSERT_EQ(engine->live().refreshHz, 120.0) << "the scripted display runs at its mode's rate";
    ASSERT_EQ(count("output_fps"), 1u);
    const auto raised = lines("output_fps")[0];
    EXPECT_EQ(raised["fps"], 120);
    EXPECT_EQ(raised["from"], 60);
    EXPECT_TRUE(raised["reason"].is_null());
    EXPECT_EQ(peek(*engine).outputFps(), 120);
    EXPECT_EQ(engine->live().outputFps, 120);
    EXPECT_FALSE(engine->live().outputLimit);
    EXPECT_EQ(peek(*engine).chain()->pipeline->desiredStreams(), 1);

    // One hot report holds 60 fps for 30 s, whatever the phone says after it.
    auto hot = smooth;
    hot.thermal = "serious";
    secondsReporting(1, hot);
    EXPECT_EQ(peek(*engine).outputFps(), 60);
    EXPECT_EQ(engine->live().outputLimit, OutputLimit::receiverHot);
    EXPECT_EQ(lines("output_fps").back()["reason"], "receiverHot");
    auto cool = smooth;
    cool.thermal = "nominal";
    secondsReporting(28, cool);
    EXPECT_EQ(peek(*engine).outputFps(), 60);
    secondsReporting(3, cool);
    EXPECT_EQ(peek(*engine).outputFps(), 120);
    EXPECT_EQ(count("output_fps"), 3u);
}

TEST_F(EngineOutputRateTest, TheRateStaysAt60ForEachReasonThatLimitsIt) {
    struct Case {
        const char* name;
        std::function<void(ReceiverStatsMessage&)> set;
        OutputLimit limit;
    };
    const std::vector<Case> cases = {
        {"phone not smooth", [](auto& s) { s.smoothDisplay = false; },
         OutputLimit::receiverSetting},
        {"phone low power", [](auto& s) { s.lowPowerMode = true; }, OutputLimit::receiverLowPower},
        {"machine low power", [this](auto&) { power->lowPower = true; }, OutputLimit::macLowPower},
        {"machine hot", [this](auto&) { systemFacts->thermal = 2; }, OutputLimit::macHot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stats = smooth;
        c.set(stats);
        secondsReporting(1, stats);
        EXPECT_EQ(peek(*engine).outputFps(), 60);
        EXPECT_EQ(engine->live().outputLimit, c.limit);
        power->lowPower = false;
        systemFacts->thermal = 0;
        // The machine's heat hold lasts its 30 s too.
        secondsReporting(31, smooth);
        EXPECT_EQ(peek(*engine).outputFps(), 120);
    }
    EXPECT_EQ(lines("output_fps").back()["fps"], 120);
}

}  // namespace
}  // namespace duvela
