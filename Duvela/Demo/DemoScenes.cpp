/*
 * Puts a demo model into the canned state that belongs to a scene name. apply gathers the model,
 * the time, a phone and live values in a Context, adjusts the live values by scene name, gives the
 * model a common base and then runs the entry that table holds for the name. Entries build the
 * phase from the Context and afterwards switch on panels and notices. The order matters: an entry
 * copies the live values as it finds them, and what it sets comes after the base and so wins over
 * it. Names that share an entry differ here just by the name tests in apply.
 */
#include "Duvela/Demo/DemoScenes.h"

#include <functional>
#include <map>
#include <set>

#include "Duvela/Model/DemoData.h"
#include "DuvelaBase/SystemErrorText.h"
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"

namespace duvela::DemoScenes {

namespace {

using Date = MacAppModel::Date;
using Phase = MacAppModel::Phase;
using S = ModelState;

// What an entry works with: the model, the time, the canned peer and live values.
struct Context {
    // A reference, so a Context must not outlive the apply call that made it. Work that runs later
    // has to take a weak pointer to the model instead, as pairing-unavailable does.
    MacAppModel& model;
    // Stamps that entries derive from this value agree with each other, since it is read once per
    // apply.
    Date now;
    // A phone on Wi-Fi unless an entry replaces it, which has to happen before the phase is built
    // from it.
    ReceiverPeer peer;
    // Streaming entries start from a copy of this. Listening and stopped entries start from a
    // blank EngineLive, so the adjustments apply makes here by scene name do not reach them.
    EngineLive demoLive;
};

using Entry = std::function<void(Context&)>;

// The base in apply gives the model both addresses. A scene that needs fewer, or a different port,
// applies the base again with its own list.
const LocalAddress wifiAddress{"en0", "192.168.0.12", 47123, LocalAddress::Kind::wifi};
const LocalAddress wiredAddress{"en7", "192.168.0.34", 47123, LocalAddress::Kind::wired};

// The route is the one thing that varies, so it is the same phone whichever route a scene gives
// it.
ReceiverPeer demoPeer(ConnectionRoute route) {
    return ReceiverPeer("iPhone", "iPhone18,1", "27.2", "-", std::nullopt, route);
}

// Leaves the refresh rate and the touch flags at their defaults; apply fills those in by scene
// name.
EngineLive demoLiveValues(Date now) {
    EngineLive live;
    live.mbps = 6.4;
    live.latencyP50Ms = 17.0;
    live.mode = LogicalSize{525, 1141};
    live.macSide = MacSide::left;
    live.textSize = TextSizePreference::standard;
    // Relative to the time passed in, so the connection is 720 seconds, twelve minutes, old
    // whenever the demo runs.
    live.connectedAt = now - std::chrono::seconds(720);
    return live;
}

// Clears a pending and a postponed version alike, so the settings panes show no offer.
void quietUpdater(MacAppModel& model) {
    auto& u = model.updater();
    u.set(&AppUpdater::State::pendingVersion, std::optional<std::string>());
    u.set(&AppUpdater::State::pendingCritical, false);
    u.set(&AppUpdater::State::postponedVersion, std::optional<std::string>());
    // A fixed instant instead of the present time, so the last check reads the same in each run.
    u.set(&AppUpdater::State::lastCheck,
          std::optional<Date>(Date(std::chrono::seconds(1'790'500'000))));
    u.set(&AppUpdater::State::canCheck, true);
}

// Writes both version slots on each call, so an empty argument clears what was there. The scenes
// fill one slot at a time: "0.37" with no postponed version is an open offer, and the reverse is
// an offer put off.
void updateOffer(Context& c, std::optional<std::string> pending, bool critical,
                 std::optional<std::string> postponed) {
    auto& u = c.model.updater();
    u.set(&AppUpdater::State::pendingVersion, std::move(pending));
    u.set(&AppUpdater::State::pendingCritical, critical);
    u.set(&AppUpdater::State::postponedVersion, std::move(postponed));
    u.set(&AppUpdater::State::lastCheck, std::optional<Date>(c.now));
    u.set(&AppUpdater::State::canCheck, true);
}

// The entries in the table set their phase through here, together with the live values that belong
// to it. Both are taken by value, so the Context keeps its own copies.
void engineState(Context& c, Phase phase, EngineLive live) {
    c.model.applyDemoEngineState(std::move(phase), std::move(live));
}

void listening(Context& c) {
    engineState(c, Phase::listening(), EngineLive{});
}
void stopped(Context& c) {
    engineState(c, Phase::stopped(), EngineLive{});
}
// Reads the peer and the live values at the moment of the call; a change to either afterwards does
// not reach the model.
void streaming(Context& c) {
    engineState(c, Phase::streaming(c.peer), c.demoLive);
}

// Builds an entry in two steps around the phase. liveChange edits blank live values before the
// model gets them, and after works on the model once it is listening. Either may be null. In
// listening-checks, for example, the first dates a refusal 120 seconds back, and the second sets
// the firewall state and opens the checks card.
Entry listeningWith(std::function<void(EngineLive&, Date)> liveChange,
                    std::function<void(Context&)> after = nullptr) {
    return [liveChange = std::move(liveChange), after = std::move(after)](Context& c) {
        EngineLive live;
        if (liveChange) liveChange(live, c.now);
        engineState(c, Phase::listening(), live);
        if (after) after(c);
    };
}

Entry listeningThen(std::function<void(Context&)> after) {
    return listeningWith(nullptr, std::move(after));
}

// The same two steps as listeningWith, but starting from the Context's live values. That is how
// settings-smooth-next comes to show 60 Hz: apply writes the rate into the Context and this entry
// copies it.
Entry streamingWith(std::function<void(EngineLive&, Date)> liveChange,
                    std::function<void(Context&)> after = nullptr) {
    return [liveChange = std::move(liveChange), after = std::move(after)](Context& c) {
        EngineLive live = c.demoLive;
        if (liveChange) liveChange(live, c.now);
        engineState(c, Phase::streaming(c.peer), live);
        if (after) after(c);
    };
}

NewDeviceNotice demoNotice(Date now) {
    return NewDeviceNotice{"iPhone Duo", now, 1, {}, {}};
}

// Replaces the whole watch under one fixed device id, so the pairing scenes that use it differ in
// their progress alone.
void pairingWatch(Context& c, PairingProgress progress) {
    PairingWatch watch;
    watch.deviceID = "demo";
    watch.progress = std::move(progress);
    c.model.set(&S::pairingWatch, std::optional<PairingWatch>(std::move(watch)));
}

// Sets the phase first, then opens the pairing panel, then runs the optional last step, which can
// therefore rely on both. The flag chooses a streaming phase in place of a listening one.
Entry pairing(std::function<void(Context&)> after = nullptr, bool streamingPhase = false) {
    return [after = std::move(after), streamingPhase](Context& c) {
        if (streamingPhase)
            streaming(c);
        else
            listening(c);
        c.model.set(&S::showPairing, true);
        if (after) after(c);
    };
}

EngineFailure failure(EngineFailure::Kind kind, std::string detail) {
    EngineFailure f;
    f.kind = kind;
    f.detail = std::move(detail);
    return f;
}

// Chooses the pane from the scene name. settings-more-expanded begins with "settings-more" and
// opens the further settings, remove-confirm opens the support page, and settings-fit opens
// neither. Both flags are written each time, false included, so nothing carries over from an
// earlier scene.
void settingsPanes(Context& c, const std::string& scene) {
    quietUpdater(c.model);
    listening(c);
    c.model.set(&S::showSettings, true);
    c.model.set(&S::showMoreSettings, scene.starts_with("settings-more"));
    c.model.set(&S::showSupportPage, scene == "settings-support" || scene == "remove-confirm");
}

void reportReady(Context& c) {
    listening(c);
    c.model.set(&S::showSettings, true);
    c.model.set(&S::showReport, true);
    // The report is never built in a demo: asking for one with a mail yields the fixed result.
    c.model.set(&S::reportCopy, ReportCopyState{});
    c.model.set(&S::reportState, ReportState{DemoData::report(true)});
}

// Built on the first call and constant from then on. names hands out views into these keys, so the
// map must stay as it is for the life of the process.
const std::map<std::string, Entry, std::less<>>& table() {
    static const auto made = [] {
        std::map<std::string, Entry, std::less<>> t;
        // emplace leaves an existing entry alone, so a name listed twice this way keeps its first
        // entry, while the t[...] assignments below replace what is there. Each name gets its own
        // copy of the entry.
        const auto each = [&t](std::initializer_list<const char*> names, const Entry& entry) {
            for (const char* name : names) t.emplace(name, entry);
        };

        // Stopped and listening
        each({"off", "permission", "permission-requested", "welcome", "welcome-granted",
              "welcome-requested"},
             stopped);
        // login-suggestion is set apart in apply, which leaves loginSuggestionDismissed false for
        // it.
        each({"listening", "listening-first", "login-suggestion", "pairing-large",
              "pairing-large-hidden"},
             listening);
        // Applies the base a second time with the flags apply passes for a scene that is not off,
        // so the address list is what changes: one address in place of two.
        t["listening-one-address"] = [](Context& c) {
            c.model.applyDemoBase(true, true, false, {wifiAddress});
            listening(c);
        };
        t["listening-no-address"] = [](Context& c) {
            c.model.applyDemoBase(true, true, false, {});
            listening(c);
        };
        t["listening-refused"] = listeningWith([](EngineLive& l, Date now) {
            l.refusedUnpairedAt = now;
            l.refusedNotLocalAt = now;
        });
        t["listening-video-failed"] =
            listeningWith([](EngineLive& l, Date now) { l.videoPathFailedAt = now; });
        // The refusal is dated two minutes back, whereas listening-refused stamps its refusals
        // with the present moment.
        t["listening-checks"] = listeningWith(
            [](EngineLive& l, Date now) { l.refusedNotLocalAt = now - std::chrono::seconds(120); },
            [](Context& c) {
                c.model.set(&S::firewall, FirewallState{true, false, false});
                c.model.set(&S::showConnectionChecks, true);
            });
        t["listening-checks-wifi-off"] = [](Context& c) {
            c.model.applyDemoBase(true, true, false, {});
            listening(c);
            c.model.set(&S::firewall, FirewallState{false, false, false});
            c.model.set(&S::showConnectionChecks, true);
        };
        // The same empty address list as listening-no-address; the scene adds the direct
        // connection being switched off.
        t["listening-no-network-direct-off"] = [](Context& c) {
            c.model.applyDemoBase(true, true, false, {});
            listening(c);
            c.model.set(&S::directConnect, false);
        };
        t["bonjour-missing"] =
            listeningWith([](EngineLive& l, Date) { l.bonjourMissing = true; },
                          [](Context& c) { c.model.set(&S::showConnectionChecks, true); });
        t["firewall-blocked"] = listeningThen([](Context& c) {
            c.model.set(&S::firewall, FirewallState{true, false, true});
        });
        // The fixed port was taken: each listener went to a port of its own, and the firewall
        // zone of the Wi-Fi, not the default one, lets neither through; the checks card is open
        // beside the notice.
        t["firewall-blocked-moved"] = [](Context& c) {
            // Works on a copy because the constant is shared with other scenes. The port in this
            // address and tcpPort below are the same number, 46189, and have to be changed
            // together; udpPort is a different one, as the two listeners moved separately.
            LocalAddress address = wifiAddress;
            address.port = 46189;
            c.model.applyDemoBase(true, true, false, {address});
            listening(c);
            c.model.set(&S::tcpPort, std::optional<std::uint16_t>(46189));
            c.model.set(&S::udpPort, std::optional<std::uint16_t>(45979));
            c.model.set(&S::firewall, FirewallState{true, false, true, "home"});
            c.model.set(&S::showConnectionChecks, true);
        };
        t["misplaced"] =
            listeningThen([](Context& c) { c.model.set(&S::runningFromMisplacedCopy, true); });
        // The trash would not take the copy in ~/Applications (another disk), so it went back.
        t["misplaced-failed"] = listeningThen([](Context& c) {
            c.model.set(&S::runningFromMisplacedCopy, true);
            c.model.set(&S::moveToApplicationsFailure,
                        std::optional(MoveFailureNote{
                            MoveFailureNote::Kind::trashRefused, "ゴミ箱とは別のディスクにあります",
                            "/home/demo/Applications/Duvela", "/media/demo/Duvela",
                            "/home/demo/Applications/Duvela"}));
            c.model.set(&S::moveToApplicationsFailed, true);
        });
        // A move went through, yet this run is from the read-only place again.
        t["misplaced-after-move"] = listeningThen([](Context& c) {
            c.model.set(&S::runningFromMisplacedCopy, true);
            // Set without a moveToApplicationsFailure, unlike misplaced-failed, because in this
            // scene the move itself went through.
            c.model.set(&S::moveToApplicationsFailed, true);
        });
        t["relaunch-failed"] =
            listeningThen([](Context& c) { c.model.set(&S::relaunchFailed, true); });
        t["crash-notice"] = listeningThen(
            [](Context& c) { c.model.set(&S::crashNotice, std::optional<Date>(c.now)); });
        t["new-device"] = listeningThen(
            [](Context& c) { c.model.set(&S::newDeviceNotice, std::optional(demoNotice(c.now))); });
        t["installer-volume"] = listeningThen([](Context& c) {
            c.model.set(&S::installerVolume, std::optional(InstallerVolumeCheck::Candidate(
                                                 "/media/demo/Duvela", "Duvela",
                                                 "/home/demo/Downloads/duvela-2.0.img")));
        });
        t["updated"] = listeningThen([](Context& c) {
            c.model.set(&S::updatedToVersion, std::optional<std::string>("0.18"));
        });
        // Raises two refusals, a crash notice, a new device and an update offer together. The
        // refusals belong to the live values and go in with the phase; the others are set on the
        // model after it.
        t["notices-many"] = listeningWith(
            [](EngineLive& l, Date now) {
                l.refusedUnpairedAt = now;
                l.refusedNotLocalAt = now;
            },
            [](Context& c) {
                c.model.set(&S::crashNotice, std::optional<Date>(c.now));
                c.model.set(&S::newDeviceNotice, std::optional(demoNotice(c.now)));
                updateOffer(c, "0.37", false, std::nullopt);
            });
        t["pairing-wired"] = [](Context& c) {
            c.model.applyDemoBase(true, true, false, {wiredAddress});
            listening(c);
            c.model.set(&S::showPairing, true);
        };
        // apply does not count this name among the off scenes, so its base has just passed true as
        // the first flag. The base applied here puts false in its place, along with the wired
        // address alone.
        t["welcome-wired"] = [](Context& c) {
            c.model.applyDemoBase(false, true, false, {wiredAddress});
            stopped(c);
            c.model.set(&S::showPairing, false);
        };

        // Pairing
        each({"pairing", "pairing-first", "pairing-beside", "pairing-hidden", "pairing-install-qr"},
             pairing());
        t["pairing-registered"] =
            pairing([](Context& c) { pairingWatch(c, PairingProgress::registered("iPhone Duo")); });
        t["pairing-stalled"] =
            pairing([](Context& c) { pairingWatch(c, PairingProgress::stalled("iPhone Duo")); });
        t["pairing-connected"] =
            pairing([](Context& c) { pairingWatch(c, PairingProgress::connected("iPhone Duo")); });
        t["pairing-failed"] = pairing([](Context& c) {
            pairingWatch(
                c, PairingProgress::failed(
                       "iPhone Duo", failure(EngineFailure::Kind::display,
                                             "仮想ディスプレイの解像度が決まりませんでした")));
        });
        // The second name is the one demoPeer uses, and the phase is streaming, so the progress
        // and the connected phone tell the same story.
        t["pairing-busy"] = pairing(
            [](Context& c) { pairingWatch(c, PairingProgress::busy("iPhone Duo", "iPhone")); },
            true);
        t["pairing-expired"] = pairing([](Context& c) {
            // Expires a copy and puts it back through set, so the model receives the changed
            // screens as one value. What expire returns is not needed here.
            PairingScreens screens = c.model.state().pairingScreens;
            (void)screens.expire(true);
            c.model.set(&S::pairingScreens, screens);
        });
        t["pairing-unavailable"] = pairing([](Context& c) {
            c.model.set(&S::pairingUnavailable, true);
            // The token has to be there first, since the scene shows it going away: it is set now
            // and cleared by the task below.
            c.model.set(&S::pairingToken, std::optional<Bytes>(Bytes(32, 0x5a)));
            // The demo pairing server's token goes the way a failed server's would, a moment
            // after the scene shows.
            const auto queue = c.model.mainQueue();
            // Without a main queue there is nothing to run the later step, and the scene stays in
            // its first state with the token present.
            if (!queue) return;
            // When the task runs, 300,000,000 nanoseconds or 0.3 seconds later, the Context is
            // gone and the model may be too. A strong pointer would keep the model alive just for
            // this.
            std::weak_ptr<MacAppModel> weak = c.model.weak_from_this();
            queue->postAfter(300'000'000, [weak] {
                if (auto model = weak.lock()) model->set(&S::pairingToken, std::optional<Bytes>());
            });
        });

        // Streaming
        each({"streaming", "streaming-touch", "streaming-keep-awake", "streaming-touch-wanted",
              "streaming-smooth-paused", "streaming-keyboard", "reopen-menu", "drag-try",
              "drag-try-done", "welcome-connected"},
             streaming);
        // The 60 Hz and the absent refresh note come from apply; this entry adds the refresh flags
        // once the model streams.
        t["streaming-smooth-next"] =
            streamingWith(nullptr, [](Context& c) { c.model.applyDemoRefreshFlags(true); });
        t["streaming-paused"] =
            streamingWith(nullptr, [](Context& c) { c.model.setUserPaused(true); });
        // Brings several conditions together: tethering and a connection that begins this moment
        // are set here, while 120 Hz, touch in use and keeping the display awake come from the
        // name tests in apply.
        t["streaming-crowded"] = [](Context& c) {
            c.peer = demoPeer(ConnectionRoute::tethering);
            EngineLive live = c.demoLive;
            live.connectedAt = c.now;
            engineState(c, Phase::streaming(c.peer), live);
        };
        t["streaming-battery-low"] = streamingWith([](EngineLive& l, Date) {
            l.receiverBattery = 0.08;
            l.receiverCharging = false;
            l.receiverThermal = "serious";
        });
        t["streaming-encoder-busy"] =
            streamingWith([](EngineLive& l, Date) { l.encoderBusy = true; });
        t["streaming-wifi-congested"] =
            streamingWith([](EngineLive& l, Date) { l.wifiCongested = true; });
        t["streaming-slow-wifi"] = streamingWith([](EngineLive& l, Date) {
            l.slowWiFi = true;
            l.slowWiFiTethering = false;
        });
        // Not made with streamingWith, because the peer has to change before the phase is built
        // from it. liveChange sees just the live values, and after runs when the phase is already
        // set. The replaced peer keeps the phone's route in step with slowWiFiTethering.
        t["streaming-slow-wifi-hotspot"] = [](Context& c) {
            c.peer = DemoData::tetheredPeer();
            EngineLive live = c.demoLive;
            live.slowWiFi = true;
            live.slowWiFiTethering = true;
            engineState(c, Phase::streaming(c.peer), live);
        };
        t["streaming-pointer-denied"] =
            streamingWith([](EngineLive& l, Date now) { l.pointerDeniedAt = now; });
        t["streaming-external-display"] =
            streamingWith([](EngineLive& l, Date now) { l.externalDisplayUnstableAt = now; });
        t["streaming-capture-stopped"] =
            streamingWith([](EngineLive& l, Date now) { l.captureStoppedSince = now; });
        t["streaming-other-receiver"] =
            streamingWith([](EngineLive& l, Date now) { l.otherReceiverWaitingAt = now; });
        t["display-settings-streaming"] =
            streamingWith(nullptr, [](Context& c) { c.model.set(&S::showDisplaySettings, true); });
        t["display-settings-reduced"] =
            streamingWith([](EngineLive& l, Date) { l.networkReduced = true; },
                          [](Context& c) { c.model.set(&S::showDisplaySettings, true); });
        t["welcome-connected-misplaced"] = streamingWith(
            nullptr, [](Context& c) { c.model.set(&S::runningFromMisplacedCopy, true); });
        t["settings-direct-pending"] = streamingWith(nullptr, [](Context& c) {
            c.model.set(&S::showSettings, true);
            c.model.set(&S::showMoreSettings, true);
        });
        t["settings-smooth-next"] = streamingWith(nullptr, [](Context& c) {
            c.model.applyDemoRefreshFlags(true);
            c.model.set(&S::showSettings, true);
        });
        t["settings-support-waiting"] = streamingWith(nullptr, [](Context& c) {
            c.model.set(&S::showSettings, true);
            c.model.set(&S::showSupportPage, true);
            c.model.set(&S::removingDuvela, true);
            c.model.set(&S::removalWaitingForReport, true);
        });
        // Differs from settings-support-waiting in that the support page stays closed.
        t["remove-waiting"] = streamingWith(nullptr, [](Context& c) {
            c.model.set(&S::showSettings, true);
            c.model.set(&S::removingDuvela, true);
            c.model.set(&S::removalWaitingForReport, true);
        });
        t["update-available-streaming"] =
            streamingWith(nullptr, [](Context& c) { updateOffer(c, "0.37", false, std::nullopt); });
        t["update-postponed"] =
            streamingWith(nullptr, [](Context& c) { updateOffer(c, std::nullopt, false, "0.37"); });

        // Preparing, lingering and failed
        t["preparing"] = [](Context& c) { engineState(c, Phase::preparing(c.peer), EngineLive{}); };
        // Kept in a variable because lingering-rebuild runs it as well. The end lies 24 seconds
        // ahead, within the 30 that apply sets as lingerSeconds, so the scene looks six seconds
        // into its wait.
        const auto lingering = [](Context& c) {
            engineState(c, Phase::lingering(c.now + std::chrono::seconds(24)), EngineLive{});
        };
        t["lingering"] = lingering;
        // Captures a copy, since the local variable ends when the table has been built and the
        // entry runs later.
        t["lingering-rebuild"] = [lingering](Context& c) {
            lingering(c);
            c.model.applyDemoRefreshFlags(true);
        };
        // The phone's connection was lost over Wi-Fi: the advice to look at its network.
        t["lingering-lost"] = [](Context& c) {
            EngineLive live;
            live.lastLeave = ReceiverLeave::lostConnection;
            engineState(c, Phase::lingering(c.now + std::chrono::seconds(24)), live);
            // A lingering phase is built from its end time alone and names no phone, so the route
            // of the lost connection has to be given separately.
            c.model.set(&S::lastStreamedRoute,
                        std::optional<ConnectionRoute>(ConnectionRoute::wifi));
        };
        t["failed"] = [](Context& c) {
            engineState(c,
                        Phase::failed(failure(EngineFailure::Kind::display,
                                              "仮想ディスプレイの解像度が決まりませんでした")),
                        EngineLive{});
        };
        // Takes its text from the detector itself, so the scene follows along when that wording
        // changes.
        t["failed-display-removed"] = [](Context& c) {
            engineState(c,
                        Phase::failed(failure(EngineFailure::Kind::display,
                                              ExternalDisplayFlapDetector::noticeText())),
                        EngineLive{});
        };
        // Uses the system's own text for an address already in use, so the words depend on the
        // platform and not on this table.
        t["failed-listen"] = [](Context& c) {
            engineState(c,
                        Phase::failed(EngineFailure::listenerFailed(systemErrorText(EADDRINUSE))),
                        EngineLive{});
        };

        // Settings, devices, report and update
        for (const char* name :
             {"settings", "settings-pointer-needed", "settings-pointer-relaunch", "settings-fit",
              "settings-fit-expanded", "settings-fit-expanded-bottom", "settings-more",
              "settings-more-expanded", "settings-support", "remove-confirm"}) {
            // These names cannot share one entry through each, because settingsPanes decides by
            // the name. Every entry captures its own copy.
            const std::string scene = name;
            t.emplace(name, [scene](Context& c) { settingsPanes(c, scene); });
        }
        each({"devices", "devices-nickname", "devices-nickname-edit"}, [](Context& c) {
            listening(c);
            c.model.set(&S::showSettings, true);
            c.model.set(&S::showDevices, true);
        });
        // Writes the device list itself, as an empty one, where the other device scenes leave it
        // alone.
        t["devices-empty"] = [](Context& c) {
            listening(c);
            c.model.set(&S::devices, std::vector<PairedDevice>{});
            c.model.set(&S::showSettings, true);
            c.model.set(&S::showDevices, true);
        };
        t["display-settings"] =
            listeningThen([](Context& c) { c.model.set(&S::showDisplaySettings, true); });
        each({"report", "report-contents"}, listeningThen([](Context& c) {
                 c.model.set(&S::showSettings, true);
                 c.model.set(&S::showReport, true);
             }));
        t["report-ready"] = reportReady;
        // reportReady resets the copy state to blank, so the saved state has to be set after it.
        t["report-copy-saved"] = [](Context& c) {
            reportReady(c);
            ReportCopyState saved;
            saved.value =
                ReportCopyState::Saved{"/home/demo/Documents/Duvela-Mac-report-20260927-2150.zip"};
            c.model.set(&S::reportCopy, saved);
        };
        t["update-available"] =
            listeningThen([](Context& c) { updateOffer(c, "0.3", false, std::nullopt); });
        t["update-available-critical"] =
            listeningThen([](Context& c) { updateOffer(c, "0.37", true, std::nullopt); });
        // The updater's own window over a listening model, one scene per state of its session.
        for (const char* name :
             {"update-window-checking", "update-window-up-to-date", "update-window-found",
              "update-window-found-critical", "update-window-downloading", "update-window-ready",
              "update-window-postponed", "update-window-failed"})
            t[name] = listeningThen([](Context&) {});
        return t;
    }();
    return made;
}

// Scenes whose live values start at 120 Hz. A streaming scene that is not listed, such as
// streaming-battery-low, keeps the default rate unless apply sets 60 for it.
const std::set<std::string_view> liveAt120{"streaming",
                                           "streaming-paused",
                                           "preparing",
                                           "lingering",
                                           "display-settings-streaming",
                                           "streaming-touch",
                                           "streaming-keep-awake",
                                           "streaming-crowded",
                                           "streaming-touch-wanted",
                                           "reopen-menu",
                                           "streaming-keyboard",
                                           "update-available-streaming",
                                           "update-postponed"};

}  // namespace

// The names come out in the map's key order, not in the order the table lists them. The views stay
// valid because the table is static and constant.
const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> list = [] {
        std::vector<std::string_view> all;
        for (const auto& [name, entry] : table()) all.push_back(name);
        return all;
    }();
    return list;
}

// Works in a fixed order: live values by name, the base, the common settings, then the entry. A
// new test on the scene name that changes live values belongs before the entry runs, or the entry
// copies the old ones.
void apply(const std::string& scene, MacAppModel& model) {
    // On a model that is not a demo nothing at all is touched, so canned state cannot replace real
    // state.
    if (!model.isDemo()) return;
    Context c{model, model.now(), demoPeer(ConnectionRoute::wifi), demoLiveValues(model.now())};

    if (liveAt120.contains(scene)) c.demoLive.refreshHz = 120;
    if (scene == "streaming-touch" || scene == "streaming-crowded" || scene == "streaming-keyboard")
        c.demoLive.touchInUse = true;
    // Two scenes share the 60 Hz rate and are told apart by the note: this one gives low power as
    // the reason, while the next pair clears the note and has its entry set the refresh flags.
    if (scene == "streaming-smooth-paused") {
        c.demoLive.refreshHz = 60;
        c.demoLive.refreshNote = RefreshNote::lowPower;
    }
    if (scene == "streaming-smooth-next" || scene == "settings-smooth-next") {
        c.demoLive.refreshHz = 60;
        c.demoLive.refreshNote.reset();
    }
    if (scene == "streaming-touch-wanted") c.demoLive.receiverWantsTouch = true;

    model.refreshPointerPermission();
    // The second list is the first without "off", which keeps screen capture while not accepting.
    // The base's three flags come out as false, true, false for off, as false, false, true for
    // welcome-requested and as true, true, false for streaming.
    const bool offScene = scene == "off" || scene == "permission" ||
                          scene == "permission-requested" || scene == "welcome" ||
                          scene == "welcome-requested";
    const bool noCapture = scene == "permission" || scene == "permission-requested" ||
                           scene == "welcome" || scene == "welcome-requested";
    model.applyDemoBase(!offScene, !noCapture,
                        scene == "permission-requested" || scene == "welcome-requested",
                        {wifiAddress, wiredAddress});

    // From here on come settings that each scene gets alike, apart from a few decided by name.
    // They are written before the entry, so an entry can still override them.
    model.set(&S::acceptOnLaunch, true);
    model.set(&S::lingerSeconds, 30.0);
    model.set(&S::keepDisplayAwake,
              scene == "streaming-keep-awake" || scene == "streaming-crowded");
    model.updater().set(&AppUpdater::State::automaticallyChecks, true);
    model.set(&S::smoothMotion, true);
    model.set(&S::acceptTouchInput, true);
    model.set(&S::acceptKeyboardInput, true);
    // True nearly everywhere, which keeps the suggestion out of scenes about something else. For
    // the two names tested here the value is false.
    model.set(&S::loginSuggestionDismissed,
              scene != "login-suggestion" && scene != "welcome-connected-misplaced");
    model.refreshWiFiState();

    const auto& entries = table();
    // An unknown name still gets the whole base and the common settings, and then the stopped
    // phase.
    if (const auto it = entries.find(scene); it != entries.end())
        it->second(c);
    else
        stopped(c);
}

}  // namespace duvela::DemoScenes
