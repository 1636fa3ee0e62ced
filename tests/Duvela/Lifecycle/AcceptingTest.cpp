// Turning accepting on and off on a fake engine: the options a start builds, the starts that are
// refused or deferred, the stop for quit, and what the model takes from the engine's changes.
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {
namespace {

using Phase = MacAppModel::Phase;
using S = ModelState;

// Only the id varies between devices; the name and model are fixed filler.
PairedDevice device(std::string id) {
    return PairedDevice(std::move(id), "iPhone", "iPhone18,1", {});
}

TEST(Accepting, StartBuildsTheListenerOptions) {
    // The first four fields are inputs, the last two the expected results. In these rows
    // peerToPeer needs the host's link, the setting and a paired phone together, so dropping one
    // of them, as the last three rows do, turns it off. The refresh follows smoothMotion: 120 with
    // it, 60 without.
    struct Case {
        bool directLink;
        bool directConnect;
        bool paired;
        bool smoothMotion;
        bool peerToPeer;
        double refresh;
    };
    // Without a direct link on the host, the setting is sent to the phone as off.
    for (const Case c :
         {Case{true, true, true, true, true, 120.0}, Case{true, true, false, false, false, 60.0},
          Case{true, false, true, true, false, 120.0},
          Case{false, true, true, true, false, 120.0}}) {
        LifecycleRig rig;
        rig.directLink = c.directLink;
        rig.store->set("directConnect", platform::SettingValue(c.directConnect));
        rig.store->set("smoothMotion", platform::SettingValue(c.smoothMotion));
        rig.store->set("quality", platform::SettingValue("high"));
        rig.store->set("lingerSeconds", platform::SettingValue(12.0));
        rig.launchAccepting();
        // Options are built when a start happens, so a device added after launch shows up only in
        // the next one. Accepting is therefore switched off and on again; the wait of 1 s is
        // longer than the gap of 0.3 s, so the second start runs at once instead of being
        // deferred.
        if (c.paired) {
            rig.model->set(&S::devices, std::vector{device("A")});
            rig.model->startAccepting(false, "macStopped");
            rig.engine().finishStops();
            rig.advance(1);
            rig.model->startAccepting(true, "macStopped");
            rig.main->runUntilIdle();
        }
        // The newest options: those of the second start when a device was paired, otherwise those
        // of the launch.
        const EngineOptions& o = rig.options.back();
        EXPECT_EQ(o.tcpPort, 47123);
        EXPECT_EQ(o.udpPort, 47123);
        EXPECT_EQ(o.pairingVersion, 2);
        EXPECT_TRUE(o.localNetworkOnly);
        EXPECT_EQ(o.bonjourName, "Studio");
        EXPECT_EQ(o.peerToPeer, c.peerToPeer);
        EXPECT_EQ(o.directConnectSetting, c.directLink && c.directConnect);
        EXPECT_EQ(o.displayRefresh, c.refresh);
        EXPECT_EQ(o.quality, StreamQuality::high);
        EXPECT_EQ(o.lingerS, 12.0);
        EXPECT_TRUE(o.receiverHosts);
        // The model keeps two records of the start: what the listener really uses, and the setting
        // as the user left it. In the last row, without a link on the host, the first is false
        // while the second stays true.
        EXPECT_EQ(rig.model->state().appliedDirectConnect, c.peerToPeer);
        EXPECT_EQ(rig.model->state().appliedDirectConnectSetting, c.directConnect);
        EXPECT_EQ(rig.model->state().tcpPort, 47123);
        EXPECT_TRUE(rig.model->state().phase.is(PhaseKind::listening));
    }
}

TEST(Accepting, StartsAreRefusedBeforeLaunchWithoutPermissionAndWhileShuttingDown) {
    LifecycleRig rig;
    rig.make();
    // The model exists but finishLaunching has not run, and that alone is enough to refuse.
    rig.model->startAccepting(true, "macStopped");
    EXPECT_TRUE(rig.engines.empty());  // not launched

    rig.screenCapture = false;
    rig.model->finishLaunching();
    rig.model->startAccepting(true, "macStopped");
    EXPECT_TRUE(rig.engines.empty());

    // The permission is given back first, so that the shutdown begun by the next line is the one
    // remaining reason to refuse.
    rig.screenCapture = true;
    rig.model->stopAccepting(false, "macRemoved");
    rig.model->startAccepting(true, "macStopped");
    EXPECT_TRUE(rig.engines.empty());
    EXPECT_FALSE(rig.model->state().accepting);
    // Refused is not deferred: nothing was queued that could start an engine later.
    EXPECT_EQ(rig.count("accept_start_deferred"), 0u);
}

TEST(Accepting, OffThenOnSoonWaitsForTheStopAndTheGap) {
    LifecycleRig rig;
    rig.launchAccepting();
    // Held separately, because engines.back() means the second engine once the deferred start has
    // run.
    auto first = rig.engines.back();
    rig.model->startAccepting(false, "macStopped");
    EXPECT_EQ(first->stopReasons, std::vector<std::string>{"macStopped"});
    EXPECT_TRUE(rig.model->engineStopping());

    // On again while the old engine still stops.
    rig.advance(0.05);
    // Nothing is pending yet, and cancelling then does not get in the way of the start that
    // follows.
    rig.model->cancelPendingAcceptStart();
    rig.model->startAccepting(true, "macStopped");
    EXPECT_EQ(rig.engines.size(), 1u);
    EXPECT_TRUE(rig.model->state().acceptStartPending);
    EXPECT_FALSE(rig.model->state().accepting);
    const auto deferred = logLines(*rig.logger, "accept_start_deferred");
    ASSERT_EQ(deferred.size(), 1u);
    // Tells this deferral, caused by an engine still stopping, from one that merely waits out the
    // gap.
    EXPECT_EQ(deferred[0]["stopping"], true);

    // The stop ends; the start still keeps the gap of 0.3 s after it.
    rig.advance(0.05);
    first->finishStops();
    rig.main->runUntilIdle();
    // The gap counts from the end of the stop, not from the switch: 0.29 s after it there is still
    // one engine, and at 0.31 s the second appears.
    rig.advance(0.29);
    EXPECT_EQ(rig.engines.size(), 1u);
    rig.advance(0.02);
    ASSERT_EQ(rig.engines.size(), 2u);
    EXPECT_TRUE(rig.model->state().accepting);
    EXPECT_FALSE(rig.model->state().acceptStartPending);
    // A deferred start that goes through leaves no skipped line; that event is kept for a retry
    // that is refused.
    EXPECT_EQ(rig.count("accept_start_skipped"), 0u);
}

TEST(Accepting, GapAfterAFinishedStop) {
    struct Case {
        double after;
        bool deferred;
    };
    // With a gap of 0.3 s, 0.1 s is too early and 0.5 s is past it. 0.2995 s is half a millisecond
    // short and still starts directly, so a tiny remainder does not cause a deferral.
    for (const Case c : {Case{0.1, true}, Case{0.2995, false}, Case{0.5, false}}) {
        LifecycleRig rig;
        rig.launchAccepting();
        rig.model->startAccepting(false, "macStopped");
        rig.engine().finishStops();
        rig.main->runUntilIdle();
        rig.advance(c.after);
        rig.model->startAccepting(true, "macStopped");
        EXPECT_EQ(rig.model->state().accepting, !c.deferred) << c.after;
        EXPECT_EQ(rig.count("accept_start_deferred"), c.deferred ? 1u : 0u) << c.after;
        // Brings the early case to 0.4 s, past the gap. The other two have started already and
        // must not get another engine, hence two engines in each row.
        rig.advance(0.3);
        EXPECT_TRUE(rig.model->state().accepting) << c.after;
        EXPECT_EQ(rig.engines.size(), 2u) << c.after;
    }
}

TEST(Accepting, TheGapHoldsWhenTheWallClockIsSet) {
    // The gap is measured on the continuous clock: setting the time either way neither skips it
    // nor stretches it.
    for (const auto step : {std::chrono::hours(1), -std::chrono::hours(1)}) {
        LifecycleRig rig;
        // Ties the continuous clock to the manual queue, so that it moves with advance and is
        // untouched by wallStep. The queue pointer is captured by itself, not through the rig.
        rig.continuousNowNs = [main = rig.main] { return main->nowNs(); };
        rig.launchAccepting();
        rig.model->startAccepting(false, "macStopped");
        rig.engine().finishStops();
        rig.main->runUntilIdle();
        rig.advance(0.1);
        // Steps the wall clock 0.1 s into the gap. Measured by that clock, an hour forward would
        // look like a gap long over, and an hour back like one with an hour still to go.
        rig.wallStep = step;
        rig.model->startAccepting(true, "macStopped");
        EXPECT_FALSE(rig.model->state().accepting) << step.count();
        EXPECT_EQ(rig.count("accept_start_deferred"), 1u) << step.count();
        // 0.1 and 0.19 make 0.29 s, just inside the gap; the next 0.02 s carries it to 0.31 s.
        rig.advance(0.19);
        EXPECT_EQ(rig.engines.size(), 1u) << step.count();
        rig.advance(0.02);
        EXPECT_TRUE(rig.model->state().accepting) << step.count();
        EXPECT_EQ(rig.engines.size(), 2u) << step.count();
    }
}

TEST(Accepting, ADeferredStartThatIsCancelledOrRefusedLater) {
    // Cancelled (a stop or quit came between): nothing runs, nothing is logged.
    LifecycleRig rig;
    rig.launchAccepting();
    rig.model->startAccepting(false, "macStopped");
    rig.model->startAccepting(true, "macStopped");
    // Withdraws the start while it still waits for the stop. The stop then ends and a full second
    // passes, well beyond the gap, without a second engine.
    rig.model->cancelPendingAcceptStart();
    rig.engine().finishStops();
    rig.advance(1);
    EXPECT_EQ(rig.engines.size(), 1u);
    EXPECT_EQ(rig.count("accept_start_skipped"), 0u);

    // The permission went away meanwhile: the retry is refused and says why.
    LifecycleRig other;
    other.launchAccepting();
    other.model->startAccepting(false, "macStopped");
    other.model->startAccepting(true, "macStopped");
    // Taken away after the start was deferred, so the refusal shows that the permission is checked
    // again when the retry runs, not just when the start was asked for.
    other.screenCapture = false;
    other.engine().finishStops();
    other.advance(1);
    const auto skipped = logLines(*other.logger, "accept_start_skipped");
    ASSERT_EQ(skipped.size(), 1u);
    // Both conditions are logged, so the line itself shows which one failed: no shutdown, but no
    // screen capture.
    EXPECT_EQ(skipped[0]["shutting_down"], false);
    EXPECT_EQ(skipped[0]["screen_capture"], false);
}

// A listener that could not be made or started leaves nothing that says what it accepts: at no
// change a view could see are those fields present without a listener.
TEST(Accepting, FailuresShowInThePhase) {
    // Carries an English message next to the error number; the expected detail below holds the
    // Japanese wording for a port in use and nothing of that message.
    ServerStartError startError;
    startError.kind = ServerStartError::Kind::listener;
    startError.error =
        platform::NetError{platform::NetError::Kind::posix, EADDRINUSE, "Address already in use"};
    const EngineOptions::Invalid makeError{"frameRate"};
    struct Case {
        const char* name;
        bool makeFails;
        bool startFails;
        EngineFailure::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        // The system's error reads in Japanese, whatever the locale.
        {"start fails", false, true, EngineFailure::Kind::listen,
         "受け入れを開始できませんでした（このポートはほかのプログラムが使っています）"},
        {"make fails", true, false, EngineFailure::Kind::setup,
         "受け入れを開始できませんでした（" + makeError.description() + "）"},
        {"starts", false, false, EngineFailure::Kind::setup, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleRig rig;
        if (c.startFails) rig.startFails = startError;
        if (c.makeFails) rig.makeFails = makeError;
        // With these two stored, finishLaunching begins accepting by itself, so the failure
        // happens inside the launch and the test needs no call to startAccepting.
        rig.store->set("didShowWelcome", platform::SettingValue(true));
        rig.store->set("hasPairedOnce", platform::SettingValue(true));
        rig.make();
        int mismatches = 0;
        // Subscribed before the launch so that states in between are seen as well. Looking only at
        // the end would miss a field that was set too early and then cleared.
        rig.model->subscribe([&] {
            const auto& s = rig.model->state();
            // For the optional fields this asks whether a value is present, not whether it is
            // true: a stored false counts as applied too.
            const bool applied =
                s.appliedDirectConnect || s.appliedDirectConnectSetting || s.appliedLinkKeys;
            if (applied && !rig.model->engine()) ++mismatches;
        });
        rig.model->finishLaunching();
        const bool fails = c.makeFails || c.startFails;
        EXPECT_EQ(rig.model->state().accepting, !fails);
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(rig.model->state().appliedDirectConnect.has_value(), !fails);
        EXPECT_EQ(rig.model->state().appliedDirectConnectSetting.has_value(), !fails);
        // A start that worked has no failure to look into.
        if (!fails) continue;
        const auto* failure = rig.model->state().phase.failure();
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->detail, c.detail);
        // The model keeps no engine after either failure, including the one that was made and then
        // could not start.
        EXPECT_EQ(rig.model->engine(), nullptr);
    }
}

TEST(Accepting, QuitWhileStreamingTellsThePhoneAndEndsTheLog) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.engineShows(Phase::streaming(phonePeer()));
    auto engine = rig.engines.back();
    bool done = false;
    // The first argument separates quitting from a relaunch: with true the log ends in app_quit,
    // with false, as in the relaunch test below, that event is not written. The callback waits for
    // the engine to finish stopping.
    rig.model->stopAccepting(true, rig.model->state().quitReason, [&] { done = true; });
    EXPECT_EQ(engine->stopReasons, std::vector<std::string>{"macStopped"});
    EXPECT_FALSE(done);
    // Starts asked for during the wait are refused.
    rig.model->startAccepting(true, "macStopped");
    EXPECT_EQ(rig.engines.size(), 1u);
    engine->finishStops();
    rig.main->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(rig.model->state().phase.is(PhaseKind::stopped));
    const auto events = rig.events();
    ASSERT_GE(events.size(), 2u);
    // The order matters to whoever reads the log: the result of the run comes first, and app_quit
    // closes it.
    EXPECT_EQ(events[events.size() - 2], "serve_result");
    EXPECT_EQ(events.back(), "app_quit");
    const auto result = logLines(*rig.logger, "serve_result").at(0);
    EXPECT_EQ(result["label"], "duvela-mac");
    EXPECT_EQ(result["reason"], "quit");
    EXPECT_TRUE(result["duvela_displays_online_after"].is_array());

    // A second quit waits for nothing.
    bool again = false;
    rig.model->stopAccepting(true, "macStopped", [&] { again = true; });
    // Checked without running the queue in between, so the callback has to be called before
    // stopAccepting returns.
    EXPECT_TRUE(again);
}

TEST(Accepting, QuitRightAfterSwitchingOffWaitsForThatStop) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.model->startAccepting(false, "macStopped");
    bool done = false;
    // The engine is already stopping from the switch above. The callback is tied to that stop, and
    // one result is still logged for the run.
    rig.model->stopAccepting(false, "macRelaunch", [&] { done = true; });
    EXPECT_FALSE(done);
    rig.engine().finishStops();
    rig.main->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.count("serve_result"), 1u);
    EXPECT_EQ(rig.count("app_quit"), 0u);
    EXPECT_TRUE(rig.model->state().acceptGate.shuttingDown);
    // Accepting had already been switched off: a failed relaunch would not resume it.
    EXPECT_FALSE(rig.model->state().acceptGate.acceptingBefore);
}

TEST(Accepting, ThePhonesChoicesAreKeptAndStored) {
    LifecycleRig rig;
    rig.launchAccepting();
    // The choices are written into the fake engine's state, as if made on the phone; the model
    // takes them over when engineShows reports a change.
    auto& engineState = rig.engine().mutableState();
    engineState.settings.textSize = TextSizePreference::spacious;
    engineState.settings.quality = StreamQuality::saver;
    engineState.settings.placement = PhonePlacement::left;
    rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_EQ(rig.model->state().textSize, TextSizePreference::spacious);
    EXPECT_EQ(rig.memory().value("textSize"), platform::SettingValue("spacious"));
    EXPECT_EQ(rig.memory().value("quality"), platform::SettingValue("saver"));
    EXPECT_EQ(rig.memory().value("placement"), platform::SettingValue("left"));

    // Automatic is taken in; the stored side stays for the next start.
    rig.engine().mutableState().settings.placement.reset();
    rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_FALSE(rig.model->state().placement.has_value());
    EXPECT_EQ(rig.memory().value("placement"), platform::SettingValue("left"));
}

// The settings in memory, counting the writes of each key.
class CountingSettings final : public platform::SettingsStore {
  public:
    std::optional<platform::SettingValue> value(std::string_view key) const override {
        return inner_.value(key);
    }
    std::expected<void, platform::SettingsError> set(std::string_view key,
                                                     platform::SettingValue value) override {
        // Counted before the write is handed on, so a write that fails is counted as well.
        ++writes[std::string(key)];
        return inner_.set(key, std::move(value));
    }
    std::expected<void, platform::SettingsError> remove(std::string_view key) override {
        ++writes[std::string(key)];
        return inner_.remove(key);
    }
    std::map<std::string, int> writes;

  private:
    platform::MemorySettingsStore inner_;
};

// Each write of the settings re-reads the file under its lock: a streaming engine's changes
// (about one a second) write "hasPairedOnce" once, when it changes.
TEST(Accepting, HasPairedOnceIsWrittenOnceWhileStreaming) {
    LifecycleRig rig;
    // Kept under its own type, since rig.store is seen as the plain store and does not offer the
    // counts.
    auto settings = std::make_shared<CountingSettings>();
    rig.store = settings;
    rig.store->set("didShowWelcome", platform::SettingValue(true));
    rig.store->set("welcomeSeenWithPermission", platform::SettingValue(true));
    rig.make();
    rig.model->finishLaunching();
    ASSERT_TRUE(rig.model->state().accepting);
    // Five reports of the same streaming phase. A write for each report would bring the count to 5
    // instead of 1.
    for (int i = 0; i < 5; ++i) rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_EQ(settings->value("hasPairedOnce"), platform::SettingValue(true));
    EXPECT_EQ(settings->writes["hasPairedOnce"], 1);
}

TEST(Accepting, FirstConnectionAndLaterAnnouncements) {
    LifecycleRig rig;
    // hasPairedOnce is left unset on purpose: the first phone to stream then counts as the first
    // connection ever.
    rig.store->set("didShowWelcome", platform::SettingValue(true));
    rig.store->set("welcomeSeenWithPermission", platform::SettingValue(true));
    rig.make();
    rig.model->finishLaunching();
    ASSERT_TRUE(rig.model->state().accepting);
    rig.engine().mutableState().virtualDisplayID = 77;
    rig.engineShows(Phase::streaming(phonePeer()));
    // The comparison covers the order too: the window to try dragging in opens before the notice
    // is shown.
    EXPECT_EQ(rig.ui->calls,
              (std::vector<std::string>{"openDragTryWindow", "showFirstConnectNotice"}));
    // The first announcement is longer than later ones, going on about the phone's screen, so only
    // its beginning is compared.
    ASSERT_EQ(rig.announcements.size(), 1u);
    EXPECT_TRUE(
        rig.announcements[0].starts_with("Aiko の iPhone に表示を始めました。iPhone の画面"));
    const auto notice = logLines(*rig.logger, "first_connect_notice");
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0]["try_window"], true);
    EXPECT_EQ(rig.memory().value("hasPairedOnce"), platform::SettingValue(true));

    // Leaving closes the window and says so; the next arrival names the phone.
    rig.engineShows(Phase::lingering(rig.now()));
    EXPECT_EQ(rig.ui->calls.back(), "closeDragTryWindow");
    EXPECT_EQ(rig.announcements.back(), "iPhone が離れました。しばらく画面を残します");
    rig.engineShows(Phase::listening());
    // Going from lingering to listening is silent: the two announcements are the first arrival and
    // the departure.
    EXPECT_EQ(rig.announcements.size(), 2u);
    rig.engineShows(Phase::streaming(phonePeer()));
    EXPECT_EQ(rig.announcements.back(), "Aiko の iPhone に表示を始めました");
    // Still one after the second arrival, since the notice belongs to the first connection alone.
    EXPECT_EQ(rig.count("first_connect_notice"), 1u);
}

// Listeners that move (one port taken, both restarted where the system picks) change both ports
// at once: what watches the model never sees one listener's new port beside the other's old one.
TEST(Accepting, MovedListenersChangeBothPortsAtOnce) {
    LifecycleRig rig;
    rig.launchAccepting();
    using Ports = std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>>;
    std::vector<Ports> seen;
    // Keeps a pair only when it differs from the last one, so notices about other fields add
    // nothing, while a half-done change would leave an extra entry.
    const auto watching = rig.model->subscribe([&] {
        const Ports now{rig.model->state().tcpPort, rig.model->state().udpPort};
        if (seen.empty() || seen.back() != now) seen.push_back(now);
    });
    // Taking the ports over one at a time would show in the last step: from 40637 and 45808 to
    // none, a pair with no TCP port and the old 45808 would appear between them.
    const Ports steps[] = {{40637, std::nullopt}, {40637, 45808}, {std::nullopt, std::nullopt}};
    for (const auto& [tcp, udp] : steps) {
        // Both ports are in place before the single notice, so a mixed pair could come only from
        // the way the model copies them.
        rig.engine().mutableState().port = tcp;
        rig.engine().mutableState().udpPort = udp;
        rig.engine().notifyChanged();
        rig.main->runUntilIdle();
    }
    // The callback writes into seen, which is destroyed before the rig; ending the subscription
    // keeps a late notice from reaching it.
    rig.model->unsubscribe(watching);
    EXPECT_EQ(seen, (std::vector<Ports>(std::begin(steps), std::end(steps))));
}

TEST(Accepting, ATouchWishIsNotedOnce) {
    LifecycleRig rig;
    rig.launchAccepting();
    rig.engine().mutableState().live.receiverWantsTouch = true;
    // Reported twice with the wish still set; the single log line checked below shows that the
    // second report adds nothing.
    rig.engineShows(Phase::streaming(phonePeer()));
    rig.engineShows(Phase::streaming(phonePeer()));
    const auto wanted = logLines(*rig.logger, "pointer_touch_wanted");
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0]["permitted"], false);
    EXPECT_EQ(rig.memory().value("touchWantedSeen"), platform::SettingValue(true));
    // The wish came without the permission, so the model starts watching for it to be granted.
    EXPECT_TRUE(rig.model->state().accessWatch.isWatching());
    // Switching off ends the watch.
    rig.model->startAccepting(false, "macStopped");
    EXPECT_FALSE(rig.model->state().accessWatch.isWatching());
}

}  // namespace
}  // namespace duvela::testing
