// Starting the engine, admitting a phone and the stream configuration it is sent, in virtual time.
#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/MacFeatures.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace duvela {
namespace {

using testing::EngineRig;

// Checks how an engine starts, refuses to start and admits a phone, then what the phone is told.
// Tests that use the fixture change `options` or the services first, since the engine takes them
// when it is made, and then bring a simulated phone in through connectPhone(). Results are read
// from the phase, the log records, the test peer and the messages the phone observed. Two plain
// tests need no engine: they call the static stream configuration builder and the build error
// mapping directly.
class EngineStartTest : public EngineRig {};

// A second start() on a running engine succeeds and changes nothing. The server is still the same
// object, and neither the start record nor the phase record is written again.
TEST_F(EngineStartTest, StartsOnceListeningWithATimerAndTheSystemEvents) {
    startEngine();
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
    EXPECT_TRUE(peek(*engine).hasTimer());
    EXPECT_TRUE(peek(*engine).hasEventMonitor());
    EXPECT_EQ(sessionEvents->observerCount(), 7u);
    const auto server = peek(*engine).server();
    ASSERT_TRUE(engine->start().has_value());
    EXPECT_EQ(peek(*engine).server(), server);
    EXPECT_EQ(count("engine_started"), 1u);
    EXPECT_EQ(lines("engine_phase").size(), 1u);
}

// The missing support is reported through the phase and not through start()'s result, which is why
// startEngine() can be used here even though its assertion wants a successful start.
TEST_F(EngineStartTest, AMachineWithoutVirtualDisplaysFailsAsUnsupportedWithoutAServer) {
    providerUnavailable = true;
    startEngine();
    ASSERT_TRUE(engine->phase().is(PhaseKind::failed));
    EXPECT_EQ(engine->phase().failure()->kind, EngineFailure::Kind::unsupported);
    ASSERT_EQ(count("engine_unsupported"), 1u);
    // The failure shown to the owner has to carry the same text as the log record.
    EXPECT_EQ(engine->phase().failure()->detail, lines("engine_unsupported")[0]["error"]);
    EXPECT_EQ(count("engine_started"), 0u);
    EXPECT_EQ(peek(*engine).server(), nullptr);
    EXPECT_FALSE(peek(*engine).hasTimer());
    EXPECT_FALSE(peek(*engine).hasEventMonitor());
}

// Unlike missing display support, this failure comes back as start()'s error and the phase ends as
// stopped. The engine is made by hand because startEngine() would count that error as a test
// failure.
TEST_F(EngineStartTest, AServerWithoutKeysFailsTheStartAndLeavesTheEngineStopped) {
    options.linkSecrets.clear();
    auto made = DisplayShareEngine::make(options, logger, services());
    ASSERT_TRUE(made.has_value());
    engine = *made;
    auto started = engine->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, StreamServer::StartError::Kind::noListenKeys);
    EXPECT_TRUE(engine->phase().is(PhaseKind::stopped));
    EXPECT_EQ(peek(*engine).server(), nullptr);
    EXPECT_FALSE(peek(*engine).hasTimer());
    EXPECT_FALSE(peek(*engine).hasEventMonitor());
}

// The refusal comes from make(), before there is an engine to start. `engine` therefore stays
// empty and the rig's destructor has nothing to stop.
TEST_F(EngineStartTest, OptionsNoChainCouldBeBuiltWithAreRefused) {
    options.fps = 0;
    auto made = DisplayShareEngine::make(options, logger, services());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().field, "fps");
}

TEST_F(EngineStartTest, AVerifiedPhoneIsPreparedForThenStreamedTo) {
    options.receiverHosts = [] { return std::vector<std::string>{"a", "b", "c", "d", "e", "f"}; };
    startEngine();
    // Stopping before the video path keeps the engine in its preparing phase, where the
    // configuration can be checked on its own.
    auto simulator = connectPhone(false);
    EXPECT_TRUE(engine->phase().is(PhaseKind::preparing));
    EXPECT_EQ(*engine->phase().peer()->deviceID, phone.deviceID);
    auto config = simulator->observed().streamConfig;
    ASSERT_TRUE(config);
    // The capture size of the 1068 x 751 point display at two pixels per point.
    EXPECT_EQ(config->width, 2136);
    EXPECT_EQ(config->height, 1502);
    EXPECT_EQ(config->fps, 60);
    EXPECT_EQ(config->codec, VideoCodecName::hevc);
    // The server appends its proof's feature after the engine's list.
    auto features = MacFeatures::forStreamConfig(false, true);
    features.push_back("macProof");
    EXPECT_EQ(config->features, features);
    // The owner offers six hosts and the phone is sent the first four, in their order.
    EXPECT_EQ(config->hosts, (std::vector<std::string>{"a", "b", "c", "d"}));
    // An ordinary first chain leaves this field out instead of sending false.
    EXPECT_FALSE(config->rebuiltAfterLinger.has_value());
    // Options without the direct-connect switch: the phone still hears it, at its default.
    EXPECT_EQ(config->directConnect, true);
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    ASSERT_EQ(virtualDisplays().size(), 1u);
    EXPECT_EQ(engine->virtualDisplayID(), virtualDisplays()[0]);

    // These are the steps connectPhone() would have taken with `video` set, done by hand now that
    // the preparing phase has been checked.
    simulator->openVideo();
    clock->runUntilIdle();
    simulator->sendUDPHello();
    clock->runUntilIdle();
    ASSERT_TRUE(engine->phase().is(PhaseKind::streaming));
    EXPECT_TRUE(engine->live().connectedAt.has_value());
    // Streaming begins with the session settings and the pause state.
    const auto kinds = simulator->messageKinds();
    auto settings = std::find(kinds.begin(), kinds.end(), ControlMessage::Kind::sessionSettings);
    ASSERT_NE(settings, kinds.end());
    // Guards the dereference below: if the settings were the last message, the next position would
    // be the end of the list.
    ASSERT_NE(settings + 1, kinds.end());
    EXPECT_EQ(*(settings + 1), ControlMessage::Kind::pause);
}

TEST_F(EngineStartTest, ADeviceRemovedOrUnknownByTheTimeTheEngineAsksIsDropped) {
    // The server's check at the hello passes; the engine's own check comes later.
    std::vector<StreamServer::DeviceLookup> answers;
    // Answers are used up from the front, one per call, and once the list is empty the phone
    // counts as known. This lets a single connection get a different answer at each check.
    options.deviceVerifier = [&](const std::string&) {
        auto answer =
            answers.empty() ? StreamServer::DeviceLookup::known(phone.linkSecret) : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    };
    startEngine();
    for (auto late :
         {StreamServer::DeviceLookup::removed(), StreamServer::DeviceLookup::unknown()}) {
        // The server's check at the hello takes the first answer, known, and lets the phone in.
        // The engine's own check takes the second, removed or unknown, and drops it before a chain
        // is built or a configuration is sent.
        answers = {StreamServer::DeviceLookup::known(phone.linkSecret), late};
        auto simulator = connectPhone();
        EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
        EXPECT_EQ(peek(*engine).chain(), nullptr);
        EXPECT_FALSE(simulator->observed().streamConfig.has_value());
        EXPECT_TRUE(simulator->observed().controlEnded);
        advanceSeconds(11);
    }
    // One record for each round of the loop, so removed and unknown devices are treated alike.
    EXPECT_EQ(count("engine_receiver_revoked"), 2u);
    EXPECT_EQ(lines("engine_receiver_revoked")[0]["device"], phone.deviceID);
    EXPECT_EQ(count("engine_chain_ready"), 0u);
    // A revoked phone changes no phase and shows no failure.
    EXPECT_EQ(lines("engine_phase").size(), 1u);
    EXPECT_TRUE(engine->phase().is(PhaseKind::listening));
}

TEST(DisplayShareEngineStreamConfig, CarriesTheMachinesFacts) {
    DisplayShareEngine::StreamConfigFacts facts;
    facts.codec = VideoCodec::h264;
    facts.fps = 60;
    facts.logRemoteFrames = true;
    facts.hasLinkSecrets = true;
    facts.appVersion = "1.4 (57)";
    DisplayShareEngine::StreamConfigState state;
    // With no capture in the state there is no configuration to send, so the builder returns
    // nothing.
    EXPECT_FALSE(DisplayShareEngine::streamConfig(7, 5000, facts, state).has_value());

    // The builder only needs a capture to be present here; the null pointer inside the reference
    // does not prevent a configuration.
    state.capture = DisplayShareEngine::CaptureRef{nullptr, 1000};
    state.captureSize = {2136, 1502};
    state.registeredName = "Desk";
    state.directConnect = false;
    state.macSide = MacSide::left;
    auto m = DisplayShareEngine::streamConfig(7, 5000, facts, state);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sessionID, 7u);
    EXPECT_EQ(m->udpPort, 5000);
    EXPECT_EQ(m->codec, VideoCodecName::h264);
    auto features = *m->features;
    // The count and the positions pin the order of the list as well as its content. A feature
    // added or moved has to be reflected here.
    ASSERT_EQ(features.size(), 21u);
    EXPECT_EQ(features[0], "displayGeometry");
    EXPECT_EQ(features[18], "directConnect");
    EXPECT_EQ(features[19], "frameReports");
    EXPECT_EQ(features[20], "linkKey");
    EXPECT_EQ(m->protocolVersion, 1);
    EXPECT_EQ(m->minReceiverVersion, 1);
    EXPECT_EQ(m->name, "Desk");
    EXPECT_EQ(m->appVersion, "1.4 (57)");
    EXPECT_EQ(m->directConnect, false);
    EXPECT_EQ(m->macSide, MacSide::left);
    // No hosts were put into the state, so the field is absent and not an empty list.
    EXPECT_FALSE(m->hosts.has_value());
    // Coming back after a torn-down linger is said; the opposite never is.
    EXPECT_FALSE(m->rebuiltAfterLinger.has_value());
    state.rebuiltAfterLinger = true;
    EXPECT_EQ(DisplayShareEngine::streamConfig(7, 5000, facts, state)->rebuiltAfterLinger, true);

    // The switch travels in every configuration; an owner that never set it sends the default.
    const std::pair<std::optional<bool>, bool> switches[] = {
        {std::nullopt, true}, {true, true}, {false, false}};
    // Three cases: an unset switch is sent as true, true as true and false as false. The phone
    // therefore cannot tell an unset switch from one that was turned on.
    for (const auto& [setting, sent] : switches) {
        state.directConnect = setting;
        EXPECT_EQ(DisplayShareEngine::streamConfig(7, 5000, facts, state)->directConnect, sent);
    }
}

// The version strings are part of the services, so the test edits a copy and makes the engine
// itself. The two parts are joined as the short version followed by the build in brackets: "2.0"
// and "7" become "2.0 (7)".
TEST_F(EngineStartTest, ThePhoneIsToldTheHostsVersion) {
    auto withVersion = services();
    withVersion.shortVersion = "2.0";
    withVersion.buildVersion = "7";
    auto made = DisplayShareEngine::make(options, logger, withVersion);
    ASSERT_TRUE(made.has_value());
    engine = *made;
    ASSERT_TRUE(engine->start().has_value());
    clock->runUntilIdle();
    auto simulator = connectPhone(false);
    ASSERT_TRUE(simulator->observed().streamConfig);
    EXPECT_EQ(simulator->observed().streamConfig->appVersion, "2.0 (7)");
}

TEST(DisplayShareEngineBuildError, FailuresCarryTheErrorsOwnText) {
    using B = DisplayShareEngine::BuildError;
    using K = EngineFailure::Kind;
    // One row per error: the provider flag handed to failure(), the kind expected from it, and
    // whether the error counts as a display mode error.
    struct Case {
        B error;
        bool providerUnavailable;
        K kind;
        bool displayModeError;
    };
    // The two rows for an unavailable virtual display differ only in the flag. With it set the
    // failure is unsupported, without it a display failure, and in both cases it remains a display
    // mode error. A missing permission maps to the permission kind whether the engine or the
    // capture reports it.
    const Case cases[] = {
        {B{EngineError::noPermission()}, false, K::permission, false},
        {B{EngineError::modeNotReady()}, false, K::display, true},
        {B{EngineError::cancelled()}, false, K::other, false},
        {B{VirtualDisplayError::unavailable("x")}, true, K::unsupported, true},
        {B{VirtualDisplayError::unavailable("x")}, false, K::display, true},
        {B{VirtualDisplayError::creationFailed("x")}, false, K::display, true},
        {B{CaptureFailure(CaptureError::noPermission())}, false, K::permission, false},
        {B{CaptureFailure(CaptureError::startFailed("x"))}, false, K::capture, false},
        {B{EncoderError::createFailed(-12902)}, false, K::encoder, false},
    };
    for (const auto& c : cases) {
        // The flag can change the kind but not the text: the detail has to equal the error's own
        // description in every row.
        const auto failure = c.error.failure(c.providerUnavailable);
        EXPECT_EQ(failure.kind, c.kind) << c.error.description();
        EXPECT_EQ(failure.detail, c.error.description());
        EXPECT_EQ(c.error.isDisplayModeError(), c.displayModeError) << c.error.description();
    }
}

}  // namespace
}  // namespace duvela
