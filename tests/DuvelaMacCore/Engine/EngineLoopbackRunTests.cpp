// The engine's seconds end to end over loopback: the stream server listens on real TLS and DTLS
// sockets on its own threads, the phone simulator dials it from 127.0.0.1, and frames are encoded
// by the real encoder. The engine itself (its main queue, timers, capture and sender queues) runs
// in virtual time on the test's thread, so every second is one step of the clock: the screen
// draws a frame, the phone reports its statistics through the control channel, the test waits
// (bounded, in real time) until the server has handed the report over, then the tick runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Capture/ScriptedCaptureService.h"
#include "Platform/Compute/GPUCompute.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Input/RecordingInputService.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Power/DisplayWake.h"
#include "Platform/Power/PowerMode.h"
#include "Platform/Power/ProcessActivities.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/System/SystemFacts.h"
#include "Platform/System/WiFiReader.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"
#include "tests/DuvelaMacCore/Engine/RecordFormats.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {

using namespace std::chrono_literals;
using testing::kEngineSecond;
using testing::PhoneSimulator;

class EngineLoopbackRun : public ::testing::Test {
  protected:
    EngineLoopbackRun() {
        logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
        displays->addHost(1, {0, 0, 1440, 900});
        options.linkSecrets = {phone.linkSecret};
        options.deviceVerifier = [id = phone.deviceID,
                                  key = phone.linkSecret](const std::string& device) {
            return device == id ? StreamServer::DeviceLookup::known(key)
                                : StreamServer::DeviceLookup::unknown();
        };
        // Small and quick to encode.
        options.codec = VideoCodec::h264;
        options.initialPreset = {400, 300};
    }
    ~EngineLoopbackRun() override {
        if (HasFailure())
            for (const auto& line : testing::logLines(*logger)) ADD_FAILURE() << line.dump();
        phones.clear();
        if (engine) {
            bool stopped = false;
            engine->stop("macStopped", [&] { stopped = true; });
            EXPECT_TRUE(waitFor(
                *clock, [&] { return stopped; }, 30s));
        }
        engine.reset();
        clock->runUntilIdle();
    }

    DisplayShareEngine::Services services() {
        DisplayShareEngine::Services s;
        s.main = main;
        s.displays = displays;
        s.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            return std::make_shared<CGVirtualDisplayProvider>(
                platform::makeVirtualDisplayRuntime(displays), terminationQueue);
        };
        s.sessionEvents = sessionEvents;
        s.capture = capture;
        s.capturePermission = std::make_shared<platform::ScriptedCapturePermission>(true);
        s.captureQueue = queue("duvela.capture");
        s.globalQueue = queue("global");
        s.senderWorkQueue = queue("duvela.sender.work");
        s.senderExtrasQueue = queue("duvela.sender.extras");
        s.serverServices = [this] {
            StreamServer::Services v;
            v.queue = serverQueue;
            v.sendQueue = serverSendQueue;
            v.makeListener = platform::systemListenerFactory();
            v.makeAdvertiser = [this](std::shared_ptr<platform::Queue>) { return advertiser; };
            v.runAndWait = [queue = serverQueue](std::function<void()> task) {
                std::promise<void> done;
                queue->post([&] {
                    task();
                    done.set_value();
                });
                done.get_future().wait();
            };
            v.subnets = [] {
                return std::vector<LocalNetwork::Subnet>{
                    {Bytes{127, 0, 0, 0}, Bytes{255, 0, 0, 0}}};
            };
            return v;
        };
        s.input = std::make_shared<platform::RecordingInputService>();
        s.inputQueues = {queue("test.duvela.pointer"), queue("test.duvela.keyboard"),
                         queue("global.input")};
        s.inputOptions.watch = FrontAppChangeWatch::make();
        s.encoderSessions = platform::makeCompressionSession;
        s.compute = std::make_shared<platform::CountingGPUCompute>();
        s.power = power;
        s.activities = std::make_shared<platform::RecordingProcessActivities>();
        s.displayWake = displayWake;
        s.systemFacts = std::make_shared<platform::FixedSystemFacts>();
        s.wifi = std::make_shared<platform::FixedWiFiReader>();
        return s;
    }
    std::shared_ptr<platform::ManualQueue> queue(const std::string& name) {
        auto q = std::make_shared<platform::ManualQueue>(clock, name);
        queues.push_back(q);
        return q;
    }

    // Runs the virtual queues and waits in real time, within `limit`, for what the server and the
    // phone do on their own threads, until `done` holds. Virtual time does not move.
    static bool waitFor(platform::ManualClock& clock, const std::function<bool()>& done,
                        std::chrono::milliseconds limit) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < giveUp)
            if (clock.runUntil(done, 5ms)) return true;
        return done();
    }
    // The same during a test; after a fatal failure it only looks, so that a broken run ends
    // quickly.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        if (HasFatalFailure()) return done();
        return waitFor(*clock, done, limit);
    }
    // Returns once everything the server queue was handed before the call has run, and the
    // virtual queues have run what that work posted to them.
    void settleServer() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        serverQueue->post([done] { *done = true; });
        ASSERT_TRUE(pump([&] { return done->load(); }));
        clock->runUntilIdle();
    }

    void startEngine() {
        auto made = DisplayShareEngine::make(options, logger, services());
        ASSERT_TRUE(made.has_value());
        engine = *made;
        auto started = engine->start();
        ASSERT_TRUE(started.has_value()) << started.error().description();
        ASSERT_TRUE(pump([&] { return engine->listeningPort().has_value(); }));
    }

    // A phone on loopback through hello, stream configuration and a ready video path, with the
    // engine streaming to it.
    std::shared_ptr<PhoneSimulator> connectPhone(PhoneSimulator::Identity who) {
        auto simulator = PhoneSimulator::make(
            std::move(who), {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1",
                             engine->listeningPort().value_or(0)});
        phones.push_back(simulator);
        // Session settings sent from now on go to this phone.
        settingsSentBefore[simulator.get()] = count("session_settings_sent");
        simulator->connect();
        EXPECT_TRUE(pump([&] {
            return simulator->observed().controlState == platform::ConnectionState::ready;
        }));
        simulator->sendHello();
        EXPECT_TRUE(pump([&] { return simulator->observed().streamConfig.has_value(); }));
        simulator->openVideo();
        EXPECT_TRUE(pump(
            [&] { return simulator->observed().videoState == platform::ConnectionState::ready; }));
        simulator->sendUDPHello();
        EXPECT_TRUE(pump([&] { return engine->phase().is(PhaseKind::streaming); }));
        return simulator;
    }

    // One complete frame of the capture size, grey, from the current capture stream.
    bool drawFrame() {
        auto stream = capture->inner->lastStream();
        if (!stream || !peek(*engine).chain()) return false;
        const auto [w, h] = peek(*engine).chain()->capturer->resolved();
        const auto width = static_cast<int>(w);
        const auto height = static_cast<int>(h);
        auto buffer = std::make_shared<platform::PixelBuffer>(
            platform::PixelFormat::yuv420Video, width, height,
            std::vector<std::uint8_t>(platform::PixelBuffer::storageSize(
                                          platform::PixelFormat::yuv420Video, width, height),
                                      128));
        return testing::deliverCompleteFrame(*stream, *clock, std::move(buffer));
    }

    // One second of the run: a frame is drawn, the phone reports `stats` and the server has
    // handed the report to the engine before the clock moves on and the tick runs.
    void second(PhoneSimulator& simulator, const ReceiverStatsMessage& stats) {
        drawFrame();
        const auto reported = count("receiver_report");
        simulator.send(ControlMessage::receiverStats(stats));
        ASSERT_TRUE(pump([&] { return count("receiver_report") > reported; }));
        settleServer();
        clock->advance(kEngineSecond);
        settleServer();
        // Every session settings message the server sent this phone has reached it.
        ASSERT_TRUE(pump([&] {
            return settingsReceived(simulator) ==
                   count("session_settings_sent") - settingsSentBefore[&simulator];
        }));
    }

    std::vector<nlohmann::json> lines(std::string_view event) const {
        return testing::logLines(*logger, event);
    }
    std::size_t count(std::string_view event) const { return lines(event).size(); }

    // The session settings the phone was sent last.
    static std::optional<SessionSettingsMessage> lastSettings(const PhoneSimulator& p) {
        std::optional<SessionSettingsMessage> last;
        for (const auto& m : p.observed().messages)
            if (auto s = m.payloadIf<SessionSettingsMessage>()) last = *s;
        return last;
    }
    static std::size_t settingsReceived(const PhoneSimulator& p) {
        std::size_t n = 0;
        for (const auto& m : p.observed().messages)
            if (m.payloadIf<SessionSettingsMessage>()) ++n;
        return n;
    }
    static std::size_t keyFrames(const PhoneSimulator& p) {
        std::size_t n = 0;
        for (const auto& f : p.observed().frames)
            if (f.flags.contains(PacketFlags::keyframe)) ++n;
        return n;
    }

    // Declared first: every thread below reads the program's clock until it is joined.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualMainQueue> main =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::vector<std::shared_ptr<platform::ManualQueue>> queues;
    std::shared_ptr<platform::ManualQueue> terminationQueue = queue("termination");
    std::shared_ptr<platform::AsioSerialQueue> serverQueue =
        platform::AsioSerialQueue::create("duvela.server");
    std::shared_ptr<platform::AsioSerialQueue> serverSendQueue =
        platform::AsioSerialQueue::create("duvela.server.send");
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::shared_ptr<platform::ScriptedDisplaySystem> displays =
        std::make_shared<platform::ScriptedDisplaySystem>();
    std::shared_ptr<platform::ScriptedSessionEvents> sessionEvents =
        std::make_shared<platform::ScriptedSessionEvents>();
    std::shared_ptr<testing::OnlineDisplaysCapture> capture =
        std::make_shared<testing::OnlineDisplaysCapture>(displays);
    std::shared_ptr<platform::RecordingServiceAdvertiser> advertiser =
        std::make_shared<platform::RecordingServiceAdvertiser>();
    std::shared_ptr<platform::FixedPowerMode> power = std::make_shared<platform::FixedPowerMode>();
    std::shared_ptr<platform::RecordingDisplayWake> displayWake =
        std::make_shared<platform::RecordingDisplayWake>();

    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity phone;
    DisplayShareEngine::Options options;
    std::shared_ptr<DisplayShareEngine> engine;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    std::map<const PhoneSimulator*, std::size_t> settingsSentBefore;
};

// What the checker of the per-second records found in a run log.
struct RecordCheck {
    std::vector<std::string> problems;
    std::map<std::string, std::size_t> counts{
        {"send_second", 0}, {"linger_second", 0}, {"receiver_report", 0}};
};

// Reads the run log back and checks every per-second record: exactly its format's fields, of the
// format's types, and the records in time order. (The log writes keys in ascending order; the
// order of a format's fields is checked where the records are built.)
RecordCheck checkPerSecondRecords(const RunLogger& logger) {
    namespace F = testing::RecordFormats;
    const std::map<std::string, const testing::RecordFormat*> formats = {
        {"send_second", &F::sendSecond},
        {"linger_second", &F::lingerSecond},
        {"receiver_report", &F::receiverReport}};
    RecordCheck check;
    std::ifstream in(logger.currentURL());
    double lastMono = -1;
    std::size_t number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            check.problems.push_back("line " + std::to_string(number) + " is not JSON");
            continue;
        }
        const auto event = line.value("event", std::string());
        const auto format = formats.find(event);
        if (format == formats.end()) continue;
        check.counts[event] += 1;
        const std::string where = event + " on line " + std::to_string(number) + ": ";
        for (auto& p : testing::violations(line, *format->second))
            check.problems.push_back(where + p);
        const double mono = line.value("mono_s", -1.0);
        if (mono < lastMono) check.problems.push_back(where + "earlier than the record before");
        lastMono = mono;
    }
    return check;
}

// What each second of the network run reports: how much was lost and the p95 of encoded to
// received, or a calm second.
struct ReportedSecond {
    std::int64_t lost = 0;
    double p95Ms = 30;
};

TEST_F(EngineLoopbackRun,
       LossLowersTheNetworkRateTheEncoderFollowsAndCalmRestoresItInTwentySeconds) {
    startEngine();
    auto watcher = connectPhone(phone);
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    const auto pipeline = peek(*engine).chain()->pipeline;
    ASSERT_TRUE(pipeline);

    // Reports 1 and 2 are late, but the first ten after the video path opened never cut for
    // delay; reports 3 and 4 lose frames, which cuts once (cuts are two reports apart); the rest
    // are calm: 0.8 after three, 0.9 after three more, and 1.0, the rate before the cut, only
    // after ten.
    std::vector<ReportedSecond> run(20);
    run[0].p95Ms = run[1].p95Ms = 650;
    run[2].lost = run[3].lost = 4;
    std::vector<double> scales;
    std::vector<std::optional<bool>> reducedSent;
    std::vector<std::int64_t> bitRates;
    for (const auto& s : run) {
        ReceiverStatsMessage stats;
        stats.decodedFrames = 30;
        stats.receivedFrames = 30;
        stats.lostFrames = s.lost;
        stats.encodedToReceivedP95Ms = s.p95Ms;
        second(*watcher, stats);
        scales.push_back(peek(*engine).networkScale());
        const auto settings = lastSettings(*watcher);
        reducedSent.push_back(settings ? settings->networkReduced : std::nullopt);
        // The rate the encoder runs at: the last one written to it, else the one it was made with.
        const auto encoder = pipeline->currentEncoder();
        bitRates.push_back(encoder->writtenBitRate().value_or(encoder->config().averageBitRate));
    }

    // The rate the controller chose, report by report.
    const std::vector<double> expected = {1.0, 1.0, 0.7, 0.7, 0.7, 0.7, 0.8, 0.8, 0.8, 0.9,
                                          0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 1.0};
    ASSERT_EQ(scales.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(scales[i], expected[i], 1e-9) << "after report " << i + 1;
    const auto changes = lines("network_rate");
    ASSERT_EQ(changes.size(), 4u);
    const std::vector<std::pair<double, std::string>> logged = {
        {0.7, "lost"}, {0.8, "calm"}, {0.9, "calm"}, {1.0, "calm"}};
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_NEAR(changes[i]["scale"].get<double>(), logged[i].first, 1e-9);
        EXPECT_EQ(changes[i]["reason"], logged[i].second);
    }
    EXPECT_EQ(changes[0]["lost"], 4);
    EXPECT_EQ(changes[0]["received"], 30);

    // The encoder's rate followed each step, and the phone was told the rate was reduced until
    // it was whole again.
    const auto configured = pipeline->currentEncoder()->config().averageBitRate;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(bitRates[i]), static_cast<double>(configured) * expected[i],
                    2.0)
            << "after report " << i + 1;
        EXPECT_EQ(reducedSent[i].value_or(false), expected[i] < 0.999) << "after report " << i + 1;
    }
    EXPECT_DOUBLE_EQ(pipeline->networkScale(), 1.0);
    EXPECT_FALSE(engine->live().networkReduced);

    // Each report reached the log as the phone sent it.
    const auto reports = lines("receiver_report");
    for (std::size_t i = 0; i < reports.size() && i < run.size(); ++i) {
        EXPECT_EQ(reports[i]["lost"], run[i].lost);
        EXPECT_EQ(reports[i]["e2r_p95_ms"], run[i].p95Ms);
    }
    EXPECT_FALSE(watcher->observed().frames.empty());

    // The phone leaves; the chain lingers and writes its own record each second.
    watcher->close();
    ASSERT_TRUE(pump([&] { return engine->phase().is(PhaseKind::lingering); }));
    for (int i = 0; i < 2; ++i) {
        clock->advance(kEngineSecond);
        settleServer();
    }

    // The checker reads the whole run log: one record per tick and one per report, each complete,
    // in time order.
    const auto checked = checkPerSecondRecords(*logger);
    EXPECT_EQ(checked.problems, std::vector<std::string>{});
    EXPECT_EQ(checked.counts.at("send_second"), run.size());
    EXPECT_EQ(checked.counts.at("receiver_report"), run.size());
    EXPECT_EQ(checked.counts.at("linger_second"), 2u);
}

TEST_F(EngineLoopbackRun, ThePhonesRequestsThroughTheControlChannelAreAnsweredAsItAsks) {
    startEngine();
    auto watcher = connectPhone(phone);
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    ReceiverStatsMessage calm;
    calm.decodedFrames = 30;
    calm.receivedFrames = 30;
    calm.encodedToReceivedP95Ms = 30;

    // A key frame asked for reaches the phone. Three frames were drawn and the last one the phone
    // holds is a difference frame, so nothing else can bring a key frame now.
    for (int i = 0; i < 3; ++i) second(*watcher, calm);
    ASSERT_TRUE(pump([&] {
        const auto frames = watcher->observed().frames;
        return frames.size() >= 3 && !frames.back().flags.contains(PacketFlags::keyframe);
    })) << watcher->observed().frames.size();
    const auto keysBefore = keyFrames(*watcher);
    watcher->send(ControlMessage::keyframeRequest("decoder"));
    ASSERT_TRUE(pump([&] { return keyFrames(*watcher) > keysBefore; }));
    EXPECT_EQ(lines("keyframe_request").back()["reason"], "decoder");
    // Nothing was drawn since: the key frame is the last picture encoded again.
    ASSERT_EQ(count("resend_last_frame"), 1u);
    EXPECT_EQ(lines("resend_last_frame")[0]["sent"], true);

    // A geometry switches the display mode, and the phone is told the new mode.
    const auto chain = peek(*engine).chain();
    const auto switchesBefore = chain->follower->switches();
    DisplayGeometryMessage geometry;
    geometry.usableWidthPx = 2556;
    geometry.usableHeightPx = 1179;
    geometry.scale = 3.0;
    watcher->send(ControlMessage::displayGeometry(geometry));
    for (int i = 0; i < 10 && chain->follower->switches() == switchesBefore; ++i)
        second(*watcher, calm);
    ASSERT_GT(chain->follower->switches(), switchesBefore);
    second(*watcher, calm);
    const auto target = chain->follower->targetLogicalSize(geometry);
    ASSERT_TRUE(engine->live().mode);
    EXPECT_EQ(engine->live().mode->width, target.width);
    EXPECT_EQ(engine->live().mode->height, target.height);
    ASSERT_TRUE(lastSettings(*watcher));
    EXPECT_EQ(lastSettings(*watcher)->modeWidthPt, target.width);
    EXPECT_EQ(lastSettings(*watcher)->modeHeightPt, target.height);

    // Quality high: the engine logs it with its rate, the encoder is made again at that rate
    // and the phone is answered with the quality in force.
    const auto pipeline = peek(*engine).chain()->pipeline;
    const auto generation = pipeline->generation();
    SessionSettingsMessage wanted;
    wanted.quality = StreamQuality::high;
    watcher->send(ControlMessage::sessionSettings(wanted));
    ASSERT_TRUE(pump([&] { return count("engine_quality") == 1; }));
    const auto quality = lines("engine_quality")[0];
    EXPECT_EQ(quality["quality"], "high");
    EXPECT_EQ(quality["bitrate"], 35000000);
    EXPECT_EQ(quality["by"], "receiver");
    second(*watcher, calm);
    EXPECT_GT(pipeline->generation(), generation);
    EXPECT_EQ(pipeline->currentEncoder()->config().averageBitRate, 35'000'000);
    ASSERT_TRUE(lastSettings(*watcher));
    EXPECT_EQ(lastSettings(*watcher)->quality, StreamQuality::high);

    // Waking the displays: refused while they are awake, and while they sleep but the phone's
    // pointer input is off; then the first request wakes them and a second within 5 s does
    // nothing; 5 s after the first, one passes again.
    std::size_t answered = 0;
    auto wakeRequest = [&] {
        watcher->send(ControlMessage::wakeDisplay());
        ++answered;
        ASSERT_TRUE(pump(
            [&] { return count("wake_display") + count("wake_display_refused") == answered; }));
    };
    wakeRequest();
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "not_screens_sleep");
    sessionEvents->fire(platform::SessionEvent::screensDidSleep);
    clock->runUntilIdle();
    ASSERT_FALSE(engine->acceptPointerInput());
    wakeRequest();
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "input_off");
    engine->setAcceptPointerInput(true);
    wakeRequest();
    EXPECT_EQ(count("wake_display"), 1u);
    EXPECT_EQ(displayWake->reasons,
              std::vector<std::string>{"Duvela: display wake requested from iPhone"});
    for (int i = 0; i < 4; ++i) second(*watcher, calm);
    wakeRequest();
    EXPECT_EQ(lines("wake_display_refused").back()["why"], "limited");
    EXPECT_EQ(displayWake->reasons.size(), 1u);
    second(*watcher, calm);
    wakeRequest();
    EXPECT_EQ(count("wake_display"), 2u);
    EXPECT_EQ(displayWake->reasons.size(), 2u);
}

TEST_F(EngineLoopbackRun,
       ANewRefreshReconnectsThePhoneAtThatRateWhereASmoothPhoneGets120UntilItRunsHot) {
    auto who = phone;
    who.features.emplace_back(ProtocolFeature::highFrameRate);
    startEngine();
    auto first = connectPhone(who);
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    ReceiverStatsMessage smooth;
    smooth.decodedFrames = 30;
    smooth.receivedFrames = 30;
    smooth.encodedToReceivedP95Ms = 30;
    smooth.smoothDisplay = true;
    // A 60 Hz display gives 60 whatever the phone wishes.
    for (int i = 0; i < 2; ++i) second(*first, smooth);
    EXPECT_EQ(peek(*engine).outputFps(), 60);
    EXPECT_EQ(count("output_fps"), 0u);

    // Smooth motion turned on: the connected phone is closed so that it reconnects to a display
    // built at the new rate.
    engine->setDisplayRefresh(120);
    ASSERT_EQ(engine->refreshPlanDifference(), RefreshPlanDifference::rebuildOnArrival);
    engine->applyRefresh();
    ASSERT_TRUE(pump([&] { return first->observed().controlEnded; }));
    EXPECT_EQ(lines("engine_refresh_apply").back()["to"], 120.0);
    ASSERT_TRUE(pump([&] { return count("receiver_dropped") == 1; }));
    EXPECT_EQ(lines("receiver_dropped")[0]["reason"], "refresh_change");
    const auto kinds = first->messageKinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ControlMessage::Kind::bye), kinds.end());

    auto again = connectPhone(who);
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 2u);
    EXPECT_EQ(peek(*engine).chain()->session->refreshRate(), 120.0);
    EXPECT_EQ(engine->refreshPlanDifference(), RefreshPlanDifference::same);

    // The smooth phone on the 120 Hz display gets 120 frames a second.
    for (int i = 0; i < 2; ++i) second(*again, smooth);
    EXPECT_EQ(engine->live().refreshHz, 120.0);
    ASSERT_EQ(count("output_fps"), 1u);
    const auto raised = lines("output_fps")[0];
    EXPECT_EQ(raised["fps"], 120);
    EXPECT_EQ(raised["from"], 60);
    EXPECT_EQ(raised["receiver_smooth"], true);
    EXPECT_TRUE(raised["reason"].is_null());
    EXPECT_EQ(peek(*engine).outputFps(), 120);
    EXPECT_EQ(engine->live().outputFps, 120);

    // One report of serious heat holds 60 for 30 s, however cool the phone says it is after.
    auto hot = smooth;
    hot.thermal = "serious";
    second(*again, hot);
    EXPECT_EQ(peek(*engine).outputFps(), 60);
    EXPECT_EQ(lines("output_fps").back()["reason"], "receiverHot");
    EXPECT_EQ(lines("output_fps").back()["receiver_hot"], true);
    auto cool = smooth;
    cool.thermal = "nominal";
    for (int i = 1; i < 30; ++i) {
        second(*again, cool);
        ASSERT_EQ(peek(*engine).outputFps(), 60) << i << " s after the hot report";
    }
    second(*again, cool);
    EXPECT_EQ(peek(*engine).outputFps(), 120);
    EXPECT_EQ(count("output_fps"), 3u);
    EXPECT_FALSE(again->observed().frames.empty());
}

}  // namespace
}  // namespace duvela
