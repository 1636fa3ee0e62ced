/*
 * Checks the state the engine publishes: its phase, the failure it reports and the live figures
 * beside them. Errors from several sources are mapped to one failure kind plus a text for the
 * user. The live figures are filled in, put through one transition such as a phone leaving or the
 * display chain being removed, and in several tests compared as a whole, so that a field wrongly
 * kept or cleared shows up. Times are passed in rather than read from a clock.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/EngineError.h"
#include "DuvelaMacCore/Engine/EngineFailure.h"
#include "DuvelaMacCore/Engine/EngineLive.h"
#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaMacCore/Engine/OutputLimit.h"

namespace duvela {
namespace {

using namespace std::chrono_literals;
using Date = EngineLive::Date;

// Stands in for the stream server's receiver record: every field takes part in equality.
struct Peer {
    std::string clientName;
    std::optional<std::string> appVersion;
    friend bool operator==(const Peer&, const Peer&) = default;
};
using Phase = EnginePhase<Peer>;

// A fixed instant; other times are offsets from it, so no result depends on when the tests run.
const Date t0 = Date(std::chrono::seconds(1'700'000'000));

TEST(EnginePhase, EqualityComparesCaseAndPayload) {
    const Peer a{"iPhone", "1.0 (1)"};
    // Differs from the first peer in the app version alone, which shows that a phase compares the
    // whole peer and not just its name.
    const Peer b{"iPhone", "1.1 (2)"};
    const EngineFailure failure{EngineFailure::Kind::display, "x"};
    struct Case {
        const char* name;
        Phase left, right;
        bool equal;
    };
    // The same payload in another case must differ, as with preparing and streaming for one peer,
    // and so must the same case with another payload. Lingering without a deadline is not equal to
    // lingering with one.
    const std::vector<Case> cases = {
        {"listening", Phase::listening(), Phase::listening(), true},
        {"stopped is the default", Phase(), Phase::stopped(), true},
        {"streaming, same peer", Phase::streaming(a), Phase::streaming(a), true},
        {"streaming, peers differ in app version", Phase::streaming(a), Phase::streaming(b), false},
        {"preparing against streaming", Phase::preparing(a), Phase::streaming(a), false},
        {"lingering, same date", Phase::lingering(t0), Phase::lingering(t0), true},
        {"lingering, other date", Phase::lingering(t0), Phase::lingering(t0 + 1s), false},
        {"lingering with and without a deadline", Phase::lingering(t0),
         Phase::lingeringWithoutDeadline(), false},
        {"failed, same kind and detail", Phase::failed(failure), Phase::failed(failure), true},
        {"failed, other detail", Phase::failed(failure),
         Phase::failed({EngineFailure::Kind::display, "y"}), false},
        {"failed, other kind", Phase::failed(failure),
         Phase::failed({EngineFailure::Kind::capture, "x"}), false},
        {"stopped against listening", Phase::stopped(), Phase::listening(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.left == c.right, c.equal) << c.name;
}

TEST(EnginePhase, NamesAndPayloads) {
    const Peer a{"iPhone", std::nullopt};
    EXPECT_EQ(Phase::preparing(a).logName(), "preparing");
    EXPECT_EQ(Phase::streaming(a).logName(), "streaming");
    EXPECT_EQ(Phase::lingering(t0).logName(), "lingering");
    EXPECT_EQ(Phase::failed({}).logName(), "failed");
    EXPECT_EQ(Phase::stopped().logName(), "stopped");
    EXPECT_EQ(Phase::listening().logName(), "listening");

    // peer() gives a pointer that is null in a phase without a peer, such as lingering, so test it
    // before use. The phases here are temporaries, so the pointer is used within the same
    // expression and not kept.
    ASSERT_NE(Phase::preparing(a).peer(), nullptr);
    EXPECT_EQ(Phase::streaming(a).peer()->clientName, "iPhone");
    EXPECT_EQ(Phase::lingering(t0).peer(), nullptr);
    EXPECT_EQ(Phase::lingering(t0).lingerUntil(), t0);
    EXPECT_TRUE(Phase::lingeringWithoutDeadline().isLingeringWithoutDeadline());
    EXPECT_FALSE(Phase::lingering(t0).isLingeringWithoutDeadline());
    // A false answer does not imply that a deadline exists: listening gives it too.
    EXPECT_FALSE(Phase::listening().isLingeringWithoutDeadline());
}

TEST(EngineFailure, KindsHaveTheirCaseNamesAsRawValues) {
    // Written out by hand, so a new kind needs a row here to be checked from kind to text and
    // back.
    const std::vector<std::pair<EngineFailure::Kind, const char*>> kinds = {
        {EngineFailure::Kind::listen, "listen"},
        {EngineFailure::Kind::permission, "permission"},
        {EngineFailure::Kind::display, "display"},
        {EngineFailure::Kind::capture, "capture"},
        {EngineFailure::Kind::encoder, "encoder"},
        {EngineFailure::Kind::setup, "setup"},
        {EngineFailure::Kind::unsupported, "unsupported"},
        {EngineFailure::Kind::other, "other"},
    };
    for (const auto& [kind, raw] : kinds) {
        EXPECT_EQ(EngineFailure::rawValue(kind), raw);
        EXPECT_EQ(EngineFailure::kindFromRaw(raw), kind);
    }
    // Case matters, and an unknown name gives no kind instead of falling back to other.
    EXPECT_EQ(EngineFailure::kindFromRaw("Listen"), std::nullopt);
    EXPECT_EQ(EngineFailure::kindFromRaw(""), std::nullopt);
}

TEST(EngineFailure, ErrorsMapToKindsWithTheirOwnText) {
    using K = EngineFailure::Kind;
    struct Case {
        const char* name;
        EngineFailure failure;
        K kind;
        std::string detail;
    };
    // The unavailable error becomes unsupported when forError's second argument is true and
    // display when it is false; the creation error stays display even with true.
    const auto unavailable = VirtualDisplayError::unavailable("class missing");
    const auto creation = VirtualDisplayError::creationFailed("no output");
    // A missing permission gives the same kind whether the engine or the capture side reports it.
    // Engine texts are spelled out, while rows that take their detail from description() show that
    // the text is passed on unchanged, not what it says. The listener row wraps its cause in a
    // sentence.
    const std::vector<Case> cases = {
        {"engine: no permission", EngineFailure::forError(EngineError::noPermission()),
         K::permission, "画面収録の許可がありません"},
        {"engine: mode not ready", EngineFailure::forError(EngineError::modeNotReady()), K::display,
         "仮想ディスプレイの解像度が決まりませんでした"},
        {"engine: cancelled", EngineFailure::forError(EngineError::cancelled()), K::other,
         "取り消されました"},
        {"capture: no permission", EngineFailure::forError(CaptureError::noPermission()),
         K::permission, CaptureError::noPermission().description()},
        {"capture: display not found",
         EngineFailure::forError(CaptureError::displayNotFound(7, 5.0)), K::capture,
         CaptureError::displayNotFound(7, 5.0).description()},
        {"capture service error",
         EngineFailure::forError(CaptureFailure(platform::CaptureServiceError{"x", 3, "boom"})),
         K::other, CaptureFailure(platform::CaptureServiceError{"x", 3, "boom"}).description()},
        {"display unavailable, provider unavailable now",
         EngineFailure::forError(unavailable, true), K::unsupported, unavailable.description()},
        {"display unavailable, provider fine now", EngineFailure::forError(unavailable, false),
         K::display, unavailable.description()},
        {"display creation failed, provider unavailable", EngineFailure::forError(creation, true),
         K::display, creation.description()},
        {"encoder", EngineFailure::forEncoderError("符号化できません"), K::encoder,
         "符号化できません"},
        {"other", EngineFailure::forOtherError("?"), K::other, "?"},
        {"listener", EngineFailure::listenerFailed("port busy"), K::listen,
         "待ち受けを開始できませんでした（port busy）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.kind, c.kind) << c.name;
        EXPECT_EQ(c.failure.detail, c.detail) << c.name;
    }
    // A failed display creation counts as a display mode error too, but a missing permission does
    // not.
    EXPECT_TRUE(isDisplayModeError(EngineError::modeNotReady()));
    EXPECT_FALSE(isDisplayModeError(EngineError::noPermission()));
    EXPECT_TRUE(isDisplayModeError(creation));
}

TEST(EngineFailure, RemovalNoticeIsRecognisedByKindAndExactText) {
    const auto removal = ExternalDisplayFlapDetector::removalFailure();
    EXPECT_EQ(removal.kind, EngineFailure::Kind::display);
    EXPECT_EQ(removal.detail, "iPhone 用の画面が、X サーバーから取り除かれました");
    // Kind and text must both match, so rewording the notice without the check that recognises it
    // would stop it from being found.
    EXPECT_TRUE(ExternalDisplayFlapDetector::isRemovalNotice(removal.kind, removal.detail));
    EXPECT_FALSE(ExternalDisplayFlapDetector::isRemovalNotice(EngineFailure::Kind::display, "x"));
    EXPECT_FALSE(
        ExternalDisplayFlapDetector::isRemovalNotice(EngineFailure::Kind::other, removal.detail));
}

TEST(EngineLive, NeutralValueAndEquality) {
    const EngineLive neutral;
    // Neutral is not all zeros: the rate starts at 60 and receiverReadsNative at true.
    EXPECT_EQ(neutral.outputFps, 60);
    EXPECT_TRUE(neutral.receiverReadsNative);
    EXPECT_FALSE(neutral.pointerPermitted);
    EXPECT_FALSE(neutral.mode.has_value());

    EngineLive dated = neutral;
    dated.connectedAt = t0;
    EXPECT_NE(dated, neutral);
    EngineLive faster = neutral;
    faster.mbps = 0.5;
    EXPECT_NE(faster, neutral);
    EngineLive copy = faster;
    EXPECT_EQ(copy, faster);
    // A stop carries over the pointer permission and nothing else: with that flag taken back, the
    // value equals a new one.
    EXPECT_EQ(EngineLive::afterStop(true).pointerPermitted, true);
    EngineLive stoppedPermitted = EngineLive::afterStop(true);
    stoppedPermitted.pointerPermitted = false;
    EXPECT_EQ(stoppedPermitted, neutral);
}

// A state in mid-session, filled so that a clearing call has something to clear;
// receiverReadsNative is false because its neutral value is true. A new field that belongs to the
// phone has to be set here too, or the leaving test cannot notice that it was kept.
EngineLive receiverState() {
    EngineLive live;
    live.receiverDecodedPerSec = 58;
    live.latencyP50Ms = 31.0;
    live.connectedAt = t0;
    live.textSizeModes = {{TextSizePreference::standard, {1068, 751}}};
    live.receiverReadsNative = false;
    live.receiverWantsTouch = true;
    live.receiverViewOnly = true;
    live.receiverBattery = 0.5;
    live.receiverCharging = false;
    live.receiverThermal = "fair";
    live.slowWiFi = live.slowWiFiTethering = live.wifiCongested = live.networkReduced = true;
    live.slowWiFiUncertain = true;
    live.outputFps = 120;
    live.outputLimit = OutputLimit::macHot;
    live.touchInUse = live.pointerPausedForSession = true;
    live.otherReceiverWaitingAt = t0;
    live.otherReceiverHost = "10.0.0.9";
    // Values that describe the chain or the machine stay when the phone leaves.
    live.mode = LogicalSize{1068, 751};
    live.pointerPermitted = true;
    live.refusedUnpairedAt = t0;
    return live;
}

TEST(EngineLive, LeavingClearsWhatBelongsToThePhone) {
    EngineLive live = receiverState();
    live.receiverLeft("silence 3.2s", t0 + 5s);

    // Built from the neutral value plus what may survive, then compared whole, so a phone field
    // left behind fails the test.
    EngineLive expected;
    expected.mode = LogicalSize{1068, 751};
    expected.pointerPermitted = true;
    expected.refusedUnpairedAt = t0;
    expected.lastLeave = ReceiverLeave::lostConnection;
    EXPECT_EQ(live, expected);

    EngineLive timedOut = receiverState();
    // This reason also stores the time passed in as videoPathFailedAt. The silence above does not,
    // though both count as a lost connection.
    timedOut.receiverLeft("video_path_timeout", t0 + 5s);
    EXPECT_EQ(timedOut.videoPathFailedAt, t0 + 5s);
    EXPECT_EQ(timedOut.lastLeave, ReceiverLeave::lostConnection);
}

TEST(EngineLive, AdmissionSetsThePhonesValues) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        bool viewOnly;
        bool readsNative, wantsTouch;
    };
    // A view-only phone gets no touch even when it asks for it. receiverState() starts with native
    // text off and touch on, so the first row sees touch withdrawn and the second sees native text
    // switched on.
    const std::vector<Case> cases = {
        {"plain phone", {}, false, false, false},
        {"native text and touch", {"nativeTextSize", "touchWanted"}, false, true, true},
        {"view-only phone wanting touch", {"touchWanted"}, true, false, false},
    };
    for (const auto& c : cases) {
        EngineLive live = receiverState();
        // receiverState() leaves this unset; without a value here, the check that admission clears
        // it would show nothing.
        live.lastLeave = ReceiverLeave::other;
        live.receiverAdmitted(120, c.features, c.viewOnly, true);
        EXPECT_EQ(live.outputFps, 120) << c.name;
        EXPECT_EQ(live.receiverReadsNative, c.readsNative) << c.name;
        EXPECT_EQ(live.receiverWantsTouch, c.wantsTouch) << c.name;
        EXPECT_EQ(live.receiverViewOnly, c.viewOnly) << c.name;
        EXPECT_TRUE(live.networkReduced) << c.name;
        EXPECT_FALSE(live.touchInUse || live.pointerPausedForSession) << c.name;
        EXPECT_FALSE(live.lastLeave || live.otherReceiverWaitingAt || live.otherReceiverHost)
            << c.name;
    }
}

TEST(EngineLive, ViewOnlyMarkTakesTheInputStateAlong) {
    EngineLive live;
    live.touchInUse = true;
    live.pointerDeniedAt = t0;
    live.receiverWantsTouch = true;
    // Turning view-only on withdraws the touch wish, touch in use and the denial time without
    // needing a feature list.
    live.viewOnlyChanged(true, nullptr);
    EXPECT_TRUE(live.receiverViewOnly);
    EXPECT_FALSE(live.touchInUse || live.receiverWantsTouch || live.pointerDeniedAt);

    const std::vector<std::string> wanting = {"touchWanted"};
    // Turning it off takes the touch wish from the list passed in. A null list counts as no wish,
    // so the next call drops the one set here.
    live.viewOnlyChanged(false, &wanting);
    EXPECT_FALSE(live.receiverViewOnly);
    EXPECT_TRUE(live.receiverWantsTouch);
    live.viewOnlyChanged(false, nullptr);
    EXPECT_FALSE(live.receiverWantsTouch);
}

TEST(EngineLive, ChainRemovalClearsWhatDescribesTheDisplay) {
    EngineLive live;
    live.mode = LogicalSize{1280, 800};
    live.macSide = MacSide::left;
    live.refreshHz = 120;
    live.refreshNote = RefreshNote::fallback;
    live.externalDisplayUnstableAt = t0;
    live.encoderBusy = true;
    live.captureStoppedSince = t0;
    live.encoderStoppedSince = t0;
    live.connectedAt = t0;
    live.chainRemoved();
    EngineLive expected;
    // The connection time is the one field set above that outlives the chain.
    expected.connectedAt = t0;
    EXPECT_EQ(live, expected);
}

TEST(EngineLive, RefusedNotLocalIsRenewedAtMostOnceAMinute) {
    EngineLive live;
    EXPECT_TRUE(live.noteRefusedNotLocal(t0));
    // Suppressed calls do not move the stored time, so the minute runs from the last accepted
    // call: t0 + 61s passes although it comes 2 s after the previous one.
    EXPECT_FALSE(live.noteRefusedNotLocal(t0 + 30s));
    EXPECT_FALSE(live.noteRefusedNotLocal(t0 + 59s));
    EXPECT_EQ(live.refusedNotLocalAt, t0);
    EXPECT_TRUE(live.noteRefusedNotLocal(t0 + 61s));
    EXPECT_EQ(live.refusedNotLocalAt, t0 + 61s);
    // A wall clock set back an hour does not freeze the notice for that hour.
    EXPECT_TRUE(live.noteRefusedNotLocal(t0 - 1h));
}

TEST(EngineError, DescriptionsAreTheUserTexts) {
    // The same texts are expected as failure details in the mapping test above, so a change of
    // wording touches both.
    EXPECT_EQ(EngineError::cancelled().description(), "取り消されました");
    EXPECT_EQ(EngineError::modeNotReady().description(),
              "仮想ディスプレイの解像度が決まりませんでした");
    EXPECT_EQ(EngineError::noPermission().description(), "画面収録の許可がありません");
}

}  // namespace
}  // namespace duvela
