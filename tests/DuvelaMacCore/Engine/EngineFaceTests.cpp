// The engine as the application holds it: settings applied whole, state read whole, several
// observers, no service made behind the owner's back, and the codec the machine can hold.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Engine/EngineRig.h"

namespace duvela {
namespace {

using testing::EngineRig;

// Drives a running engine through its public interface and compares what it reports: settings put
// in with one call, the state read back, the log lines written and the observers called. The
// engine tests share the rig's engine, clock and log, so work the engine posts is seen only after
// the clock has run it. Construction is tested separately by removing one required service at a
// time. The codec test needs no engine: it runs the choice against a scripted encoder session.
class EngineFaceTest : public EngineRig {};

TEST_F(EngineFaceTest, SettingsAppliedWholeAreTakenOnceAndReadBackInTheState) {
    startEngine();
    EngineApi& api = *engine;
    std::vector<std::string> told;
    const auto first =
        api.addObserver({.changed = [&] { told.push_back("first"); }, .receiverUnpaired = nullptr});
    const auto second = api.addObserver(
        {.changed = [&] { told.push_back("second"); }, .receiverUnpaired = nullptr});

    // Starting from the current settings keeps the fields not named below equal to the engine's
    // own, so the later whole comparison fails only for a field that was not taken over.
    EngineSettings wanted = api.state().settings;
    wanted.quality = StreamQuality::high;
    wanted.placement = PhonePlacement::left;
    // Negated rather than set, so this is a change whatever the rig's starting value is.
    wanted.acceptKeyboardInput = !wanted.acceptKeyboardInput;
    wanted.directConnect = false;
    wanted.firewallBlocked = true;
    wanted.lingerSeconds = 12;
    wanted.keepDisplayAwake = true;
    api.apply(wanted, SettingsCause::user);
    clock->runUntilIdle();
    EXPECT_EQ(api.state().settings, wanted);
    EXPECT_EQ(count("engine_quality"), 1u);
    EXPECT_EQ(lines("engine_quality").front()["by"], "mac");
    EXPECT_FALSE(told.empty());
    // The number of notifications per apply is left open; an odd total would mean that one
    // observer missed a change.
    EXPECT_EQ(told.size() % 2, 0u) << "every change reaches both observers";

    // The same settings again change nothing and tell nobody.
    told.clear();
    api.apply(wanted, SettingsCause::user);
    clock->runUntilIdle();
    EXPECT_EQ(count("engine_quality"), 1u);
    // The one line comes from the first apply, which set 12 s. A second line would mean that equal
    // settings were treated as a change.
    EXPECT_EQ(count("engine_linger_changed"), 1u);
    EXPECT_TRUE(told.empty());

    // A removed observer is not told; a phone's change is logged as the phone's.
    api.removeObserver(first);
    wanted.quality = StreamQuality::saver;
    api.apply(wanted, SettingsCause::phone);
    // The clock is not run between the apply and this check, so the observer must be called before
    // apply returns. Only the quality differs, which gives exactly one entry.
    EXPECT_EQ(told, (std::vector<std::string>{"second"}));
    EXPECT_EQ(lines("engine_quality").back()["by"], "receiver");

    // Not finite: the default linger time.
    wanted.lingerSeconds = std::numeric_limits<double>::infinity();
    api.apply(wanted, SettingsCause::user);
    EXPECT_EQ(api.state().settings.lingerSeconds, 30.0);
    // The rig stops the engine after `told` is gone.
    api.removeObserver(second);
}

TEST_F(EngineFaceTest, TheStateReadsThePhaseThePortAndThePairingView) {
    startEngine();
    const EngineState state = engine->state();
    EXPECT_TRUE(state.phase.is(PhaseKind::listening));
    EXPECT_EQ(state.pairingPhase.kind, PairingWatch::EnginePhase::Kind::listening);
    EXPECT_EQ(state.port, engine->listeningPort());
    // Two empty ports would also compare equal, so the check above proves nothing without this
    // one. The UDP port is checked in the same way.
    EXPECT_TRUE(state.port.has_value());
    EXPECT_EQ(state.udpPort, engine->listeningUDPPort());
    EXPECT_TRUE(state.udpPort.has_value());
    EXPECT_EQ(state.live, engine->live());
}

TEST_F(EngineFaceTest, AnEngineWithoutAQueueOrBackendItNeedsIsRefusedByName) {
    const std::vector<std::pair<const char*, std::function<void(DisplayShareEngine::Services&)>>>
        cases = {
            {"services.captureQueue", [](auto& s) { s.captureQueue = nullptr; }},
            {"services.globalQueue", [](auto& s) { s.globalQueue = nullptr; }},
            {"services.encoderSessions", [](auto& s) { s.encoderSessions = nullptr; }},
            {"services.senderWorkQueue", [](auto& s) { s.senderWorkQueue = nullptr; }},
            {"services.serverServices", [](auto& s) { s.serverServices = nullptr; }},
            {"services.inputQueues", [](auto& s) { s.inputQueues.keyboard = nullptr; }},
            {"services.compute", [](auto& s) { s.compute = nullptr; }},
            {"services.systemFacts", [](auto& s) { s.systemFacts = nullptr; }},
            {"services.wifi", [](auto& s) { s.wifi = nullptr; }},
        };
    // Services are made afresh for each case, so exactly one is missing and the reported field can
    // only come from that one. For the input queues, clearing the keyboard queue alone is enough
    // to be refused.
    for (const auto& [field, clear] : cases) {
        SCOPED_TRACE(field);
        auto s = services();
        clear(s);
        auto made = DisplayShareEngine::make(options, logger, s);
        // Fatal, because the error may be read only when no engine was made.
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().field, field);
    }
}

// HEVC is chosen when a session opens with status ok and does not say that it encodes in software.
// An unknown answer counts in favour of HEVC, while an ok status without a session gives H.264.
TEST(CodecChoice, HEVCOnlyWhereAHardwareHEVCEncoderOpens) {
    struct Case {
        const char* name;
        platform::CodecStatus status;
        bool session;
        VideoCodec expected;
        // The session's answer to whether it encodes in hardware; none when it cannot tell.
        std::optional<bool> hardware = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"hardware HEVC opens", platform::CodecStatusCode::ok, true, VideoCodec::hevc, true},
        {"no HEVC encoder", platform::CodecStatusCode::encoderNotFound, false, VideoCodec::h264},
        {"ok without a session", platform::CodecStatusCode::ok, false, VideoCodec::h264},
        {"software HEVC stands in", platform::CodecStatusCode::ok, true, VideoCodec::h264, false},
        {"a session that cannot tell", platform::CodecStatusCode::ok, true, VideoCodec::hevc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoders = std::make_shared<testing::ScriptedCompressionSession::State>();
        encoders->createStatus = c.status;
        encoders->giveSession = c.session;
        // With no answer in the case, no reading is scripted for the property, which is how the
        // session comes to be unable to tell.
        if (c.hardware)
            encoders->readings[std::string(platform::SessionProperty::usingHardware)] = {
                platform::CodecStatusCode::ok, platform::PropertyValue(*c.hardware)};
        const auto choice = chooseCodec(encoders->factory(encoders));
        EXPECT_EQ(choice.codec, c.expected);
        EXPECT_FALSE(choice.why.empty());
        ASSERT_TRUE(encoders->request.has_value());
        EXPECT_EQ(encoders->request->codecType, platform::CodecType::hevc);
        // Hardware is already required in the request, yet the software case opens a session all
        // the same. Its H.264 result therefore depends on reading the property back from the
        // session.
        EXPECT_EQ(encoders->request->requirements.requireHardwareAcceleratedVideoEncoder, true);
        // The trial session is let go at once.
        EXPECT_EQ(encoders->invalidated, c.session);
    }
}

}  // namespace
}  // namespace duvela
