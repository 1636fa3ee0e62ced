// The model on the real engine under an X server of the test's own, with a simulated phone on
// loopback: accepting opens the fixed ports and admits a paired phone, switching off tells the
// phone and frees the ports, switching on again at once waits for the old engine, and the quit
// leaves no display behind. Every wait is bounded and waits for a state.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/SystemBackends/LinuxModelBackends.h"
#include "Platform/Power/PowerMode.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/DuvelaMacCore/Engine/EngineXRig.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/FreePort.h"

namespace duvela::testing {
namespace {

// What each wait allows before the test gives up: only a bound against a hang, since on a loaded
// machine the engine's start, stop and the phone's handshake take what they take.
constexpr std::chrono::milliseconds hangGuard = 60s;

// Whether `ss` lists a listening socket of that protocol on the port.
bool listed(const char* protocolFlag, std::uint16_t port) {
    const auto out = commandOutput(
        {"ss", "-H", "-l", "-n", protocolFlag, "sport", "=", ":" + std::to_string(port)});
    return out && !out->empty();
}

bool receivedDisconnect(const PhoneSimulator::Observed& observed, std::string_view reason) {
    for (const auto& message : observed.messages)
        if (message.kind() == ControlMessage::Kind::disconnect &&
            message.payload<DisconnectMessage>().reason == reason)
            return true;
    return false;
}

class LifecycleX : public EngineXRig {
  protected:
    void SetUp() override {
        EngineXRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        port = freePort();
        ASSERT_NE(port, 0);
        store->set("didShowWelcome", platform::SettingValue(true));
        store->set("hasPairedOnce", platform::SettingValue(true));
        MacAppModel::Services s;
        s.main = main;
        s.settings = store;
        s.acceptPort = port;
        s.screenCaptureGranted = [] { return true; };
        s.makeLogger = [l = logger] { return l; };
        s.engineOptions = [o = options] { return o; };
        s.makeEngine = engineMaker();
        // The program's system readers on this display; the low power the engine reads, so that
        // both follow one switch.
        model = onMain([&] {
            backends = addLinuxBackends(s, {.main = main,
                                            .xDisplay = server->displayName(),
                                            .systemBuses = false,
                                            .power = built->services.power,
                                            .sessionEvents = sessionEvents});
            auto made = MacAppModel::make(std::move(s), std::nullopt);
            backends->observe(made);
            return made;
        });
    }
    void TearDown() override {
        if (model) {
            onMain([&] { model->stopAccepting(false, "macStopped"); });
            eventually([&] { return onMain([&] { return !model->engineStopping(); }); }, 60s);
            onMain([&] { model.reset(); });
        }
        // The backends' watches end on the main queue, while it runs.
        if (backends) onMain([&] { backends.reset(); });
        EngineXRig::TearDown();
    }

    bool accepting() {
        return onMain([&] { return model->state().accepting && model->engine() != nullptr; });
    }
    // Waits for accepting; when it does not come, says where the model stands instead (a failed
    // start names its cause, a port another program took among them).
    ::testing::AssertionResult becomesAccepting() {
        if (eventually([&] { return accepting(); }, hangGuard))
            return ::testing::AssertionSuccess();
        return onMain([&] {
            const auto& state = model->state();
            auto result = ::testing::AssertionFailure()
                          << "not accepting on port " << port << ": phase " << state.phase.logName()
                          << ", accepting " << state.accepting << ", start pending "
                          << state.acceptStartPending << ", stopping " << model->engineStopping();
            if (const auto* failure = state.phase.failure()) result << ", " << failure->detail;
            return result;
        });
    }
    bool stopped() {
        return onMain([&] { return !model->state().accepting && !model->engineStopping(); });
    }
    std::shared_ptr<PhoneSimulator> phoneOnModel() {
        auto simulator = PhoneSimulator::make(
            phone, {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", port});
        {
            std::lock_guard lock(phonesMutex);
            phones.push_back(simulator);
        }
        simulator->connect();
        if (simulator->waitUntil(
                [](const auto& o) { return o.controlState == platform::ConnectionState::ready; },
                hangGuard))
            simulator->sendHello();
        return simulator;
    }

    std::shared_ptr<platform::SettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    // A phone through its video path, so that the engine streams to it.
    std::shared_ptr<PhoneSimulator> streamingPhone() {
        auto simulator = phoneOnModel();
        if (!simulator->waitUntil([](const auto& o) { return o.streamConfig.has_value(); },
                                  hangGuard))
            return simulator;
        simulator->openVideo();
        if (simulator->waitUntil(
                [](const auto& o) { return o.videoState == platform::ConnectionState::ready; },
                hangGuard))
            simulator->sendUDPHello();
        return simulator;
    }
    bool modelPhaseBecomes(PhaseKind kind, std::chrono::milliseconds limit = hangGuard) {
        return eventually([&] { return onMain([&] { return model->state().phase.is(kind); }); },
                          limit);
    }

    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<LinuxModelBackends> backends;
    std::shared_ptr<platform::ScriptedSessionEvents> sessionEvents =
        std::make_shared<platform::ScriptedSessionEvents>();
    std::uint16_t port = 0;
};

// The last session settings the phone received, and its last pause message.
std::optional<SessionSettingsMessage> lastSessionSettings(const PhoneSimulator::Observed& o) {
    std::optional<SessionSettingsMessage> last;
    for (const auto& m : o.messages)
        if (auto* p = m.payloadIf<SessionSettingsMessage>()) last = *p;
    return last;
}
std::optional<PauseMessage> lastPause(const PhoneSimulator::Observed& o) {
    std::optional<PauseMessage> last;
    for (const auto& m : o.messages)
        if (auto* p = m.payloadIf<PauseMessage>()) last = *p;
    return last;
}

TEST_P(LifecycleX, AcceptingOnOffAndQuitOnTheRealEngine) {
    onMain([&] { model->finishLaunching(); });
    ASSERT_TRUE(becomesAccepting());
    ASSERT_TRUE(eventually([&] { return listed("-t", port) && listed("-u", port); }, hangGuard));
    EXPECT_EQ(onMain([&] { return model->state().tcpPort; }), port);

    // A paired phone gets through the TLS-PSK handshake to its stream configuration, which
    // carries the direct-connect switch: off, as this host offers no direct link, though the
    // setting is on.
    ASSERT_TRUE(onMain([&] { return model->state().directConnect; }));
    auto first = phoneOnModel();
    ASSERT_TRUE(
        first->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }, hangGuard));
    EXPECT_EQ(first->observed().streamConfig->directConnect, false);

    // Settings chosen here reach the running engine.
    onMain([&] { model->setQuality(StreamQuality::high); });
    onMain([&] { model->set(&ModelState::acceptKeyboardInput, false); });
    EXPECT_TRUE(eventually(
        [&] {
            return onMain([&] {
                const auto settings = model->engine()->state().settings;
                return settings.quality == StreamQuality::high && !settings.acceptKeyboardInput;
            });
        },
        hangGuard));

    // Off: the phone is told why; on again at once waits for the old engine to let go.
    onMain([&] {
        model->cancelPendingAcceptStart();
        model->startAccepting(false, "macStopped");
        model->cancelPendingAcceptStart();
        model->startAccepting(true, "macStopped");
    });
    EXPECT_TRUE(first->waitUntil([](const auto& o) { return receivedDisconnect(o, "macStopped"); },
                                 hangGuard));
    EXPECT_EQ(count("accept_start_deferred"), 1u);
    ASSERT_TRUE(becomesAccepting());
    EXPECT_TRUE(eventually([&] { return listed("-t", port) && listed("-u", port); }, hangGuard));

    // Off: the ports are free once the stop has ended.
    onMain([&] {
        model->cancelPendingAcceptStart();
        model->startAccepting(false, "macStopped");
    });
    ASSERT_TRUE(eventually([&] { return stopped(); }, hangGuard));
    EXPECT_FALSE(listed("-t", port));
    EXPECT_FALSE(listed("-u", port));

    // Quit: the last lines, and no virtual display left.
    onMain([&] {
        model->cancelPendingAcceptStart();
        model->startAccepting(true, "macStopped");
    });
    ASSERT_TRUE(becomesAccepting());
    bool quit = false;
    onMain([&] { model->stopAccepting(true, "macStopped", [&quit] { quit = true; }); });
    ASSERT_TRUE(eventually([&] { return onMain([&] { return quit; }); }, hangGuard));
    const auto lines = testing::logLines(*logger);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].value("event", ""), "serve_result");
    EXPECT_EQ(lines.back().value("event", ""), "app_quit");
    EXPECT_FALSE(virtualDisplayListed());
    EXPECT_FALSE(listed("-t", port));
}

TEST_P(LifecycleX, TheModelsSettingsReachAStreamingPhoneAndTheRefreshPlanFollowsLowPower) {
    onMain([&] { model->finishLaunching(); });
    ASSERT_TRUE(becomesAccepting());
    auto phone = streamingPhone();
    ASSERT_TRUE(modelPhaseBecomes(PhaseKind::streaming));

    // Text size: the phone is told the new size.
    onMain([&] { model->setTextSize(TextSizePreference::large); });
    EXPECT_TRUE(phone->waitUntil(
        [](const auto& o) {
            const auto last = lastSessionSettings(o);
            return last && last->textSize == TextSizePreference::large;
        },
        hangGuard));
    EXPECT_EQ(onMain([&] { return model->engine()->state().live.textSize; }),
              TextSizePreference::large);

    // Placement: the phone at the left puts the computer on its right, and back.
    for (const auto& [choice, macSide] :
         {std::pair(MacAppModel::PlacementChoice::left, MacSide::right),
          std::pair(MacAppModel::PlacementChoice::right, MacSide::left)}) {
        onMain([&, choice = choice] { model->setPlacement(choice); });
        EXPECT_TRUE(phone->waitUntil(
            [macSide = macSide](const auto& o) {
                const auto last = lastSessionSettings(o);
                return last && last->macSide == macSide;
            },
            hangGuard))
            << static_cast<int>(macSide);
        EXPECT_TRUE(eventually(
            [&, macSide = macSide] {
                return onMain([&] { return model->state().live.macSide == macSide; });
            },
            hangGuard));
    }

    // Pause and resume: the phone is told, and the model shows the engine's state.
    for (const bool paused : {true, false}) {
        onMain([&] { model->setUserPaused(paused); });
        EXPECT_TRUE(phone->waitUntil(
            [paused](const auto& o) {
                const auto last = lastPause(o);
                return last && last->paused == paused &&
                       last->reason == (paused ? PauseMessage::macUser : "");
            },
            hangGuard))
            << paused;
        EXPECT_TRUE(eventually(
            [&] {
                return onMain(
                    [&] { return model->engine()->state().settings.userPaused == paused; });
            },
            hangGuard))
            << paused;
    }

    // Low power: the engine plans 60 Hz and the model shows why.
    auto& power = static_cast<platform::FixedPowerMode&>(*built->services.power);
    for (const bool lowPower : {true, false}) {
        onMain([&] {
            power.lowPower = lowPower;
            backends->powerMayHaveChanged();
        });
        EXPECT_EQ(onMain([&] { return model->state().plannedRefreshNote; }),
                  lowPower ? std::optional(RefreshNote::lowPower) : std::nullopt)
            << lowPower;
    }
    EXPECT_EQ(count("low_power_mode"), 2u);

    // Linger: a second's linger lets the display go a second after the phone leaves (the
    // default would hold it for half a minute). The second of lingering may pass between two looks
    // on a loaded machine, so the end and the removal's reason show that it lingered.
    onMain([&] { model->set(&ModelState::lingerSeconds, 1.0); });
    EXPECT_TRUE(eventually(
        [&] {
            return onMain([&] { return model->engine()->state().settings.lingerSeconds == 1.0; });
        },
        hangGuard));
    phone->close();
    ASSERT_TRUE(modelPhaseBecomes(PhaseKind::listening));
    const auto removed = testing::logLines(*logger, "engine_chain_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["reason"], "linger_expired");
}

INSTANTIATE_TEST_SUITE_P(Servers, LifecycleX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LifecycleX);

}  // namespace
}  // namespace duvela::testing
