/*
 * Checks the functions that turn model and updater state into what the panel shows: the pane to
 * open, the ordered notices, status texts, the pill, failure buttons, the device card with its
 * chips, the sections of the main pane and the smooth motion message. The tests need no widgets:
 * they fill a fixture or a bare model state, call one function and compare the returned value.
 * Most are tables whose rows change a fresh state, so no row depends on an earlier one. Times are
 * given relative to the fixture's fixed now, which keeps ages and countdowns exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <functional>

#include "Duvela/Panel/Core/ConnectionChecksCard.h"
#include "Duvela/Panel/Core/DeviceCardModel.h"
#include "Duvela/Panel/Core/MainPaneModel.h"
#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Panel/Core/PanelRouter.h"
#include "Duvela/Panel/Core/PanelTexts.h"
#include "Duvela/Panel/Core/SmoothMotionStatus.h"
#include "Duvela/Panel/Core/StatusModels.h"
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"
#include "DuvelaUI/Core/PhraseText.h"
#include "tests/Duvela/Panel/PanelInputFixture.h"

namespace duvela::panel {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;
using Kind = EngineFailure::Kind;

// Every condition of every notice holds.
Fixture everyNotice(Phase phase) {
    // Conditions that exclude each other are set together on purpose. The tests below then see
    // which one wins, not just that each can show.
    Fixture f;
    f.state.phase = std::move(phase);
    auto& s = f.state;
    auto& l = s.live;
    s.removalWaitingForReport = true;
    s.localNetworkDenied = true;
    l.bonjourMissing = true;
    // The firewall is on, one block flag is known to be true and the other is undetermined. One
    // known block is enough for the notice; with both undetermined there is none, as a later case
    // shows.
    s.firewall = {true, true, std::nullopt};
    l.captureStoppedSince = now - 5s;
    l.encoderStoppedSince = now - 5s;
    // Ten seconds is well inside the 600 seconds that this notice lasts, and the same goes for the
    // two refusals below.
    l.videoPathFailedAt = now - 10s;
    s.relaunchFailed = true;
    f.updater.pendingVersion = "2.1";
    f.updater.postponedVersion = std::nullopt;
    s.runningFromMisplacedCopy = true;
    s.pointerNoticePending = true;
    // An hour old and still expected while streaming: this time and the external display's are not
    // bound by the 600 second limit of the event notices.
    l.otherReceiverWaitingAt = now - 1h;
    l.slowWiFi = true;
    l.wifiCongested = true;
    l.encoderBusy = true;
    l.externalDisplayUnstableAt = now - 1h;
    l.refusedNotLocalAt = now - 10s;
    l.refusedUnpairedAt = now - 10s;
    // Three settings together bring up the notice about a missing network: no address, a direct
    // link on offer, and that link not switched on.
    s.addresses.clear();
    s.directLinkOffered = true;
    s.directConnect = false;
    s.newDeviceNotice = NewDeviceNotice{"iPhone", now, 1, {"d1"}, std::nullopt};
    s.crashNotice = now - 1h;
    s.updatedToVersion = "2.0";
    f.loginSuggestion = true;
    // Set although the copy also counts as misplaced. The misplaced notice wins, so "installer" is
    // missing from both full lists below.
    s.installerVolume = InstallerVolumeCheck::Candidate("/media/Duvela", "Duvela", std::nullopt);
    return f;
}

TEST(PanelRouter, TheFirstHoldingRowDecidesOverEveryCombinationOfFlags) {
    // The table as written for the panel, one predicate per row, first match wins.
    const std::vector<std::pair<std::function<bool(const PaneFlags&)>, Pane>> table{
        {[](const PaneFlags& f) { return f.showPairing; }, Pane::pairing},
        {[](const PaneFlags& f) { return f.showReport; }, Pane::report},
        {[](const PaneFlags& f) { return f.showDevices; }, Pane::devices},
        {[](const PaneFlags& f) { return f.showSettings && f.showMoreSettings; },
         Pane::moreSettings},
        {[](const PaneFlags& f) { return f.showSettings && f.showSupportPage; }, Pane::support},
        {[](const PaneFlags& f) { return f.showSettings; }, Pane::settings},
        {[](const PaneFlags& f) { return f.showDisplaySettings; }, Pane::displaySettings},
    };
    // Seven flags give 2^7 = 128 combinations, and the loop runs through each of them. A new flag
    // in PaneFlags would need an eighth bit here to be covered.
    for (unsigned bits = 0; bits < 128; ++bits) {
        const std::bitset<7> b(bits);
        // Which bit lands on which flag does not matter for the result, because the table reads
        // the flags by name and every combination gets its turn.
        const PaneFlags flags{b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
        // The main pane has no row of its own. It is what remains when no row holds, as with bits
        // 0.
        Pane expected = Pane::main;
        for (const auto& [holds, pane] : table) {
            if (holds(flags)) {
                expected = pane;
                break;
            }
        }
        EXPECT_EQ(route(flags), expected) << "flags " << b;
    }
    // The sub-pages never show without the settings.
    EXPECT_EQ(route({.showMoreSettings = true, .showSupportPage = true}), Pane::main);
    // A sub-page flag without the settings flag is passed over, not treated as a match, so a later
    // row can still decide.
    EXPECT_EQ(route({.showMoreSettings = true, .showDisplaySettings = true}),
              Pane::displaySettings);
}

TEST(OrderedNotices, EveryNoticeInPriorityOrderOutsideStreaming) {
    // Outside streaming the stream rows such as "capture", "pointer" and "slowWiFi" stay away
    // although their conditions hold. The local network flag yields no row either, and while it is
    // up it also keeps "bonjour" out.
    const auto f = everyNotice(Phase::listening());
    EXPECT_EQ(f.noticeIDs(),
              (std::vector<std::string>{"removal", "firewall", "videoPath", "relaunch", "misplaced",
                                        "externalDisplay", "refusedNotLocal", "refusedUnpaired",
                                        "noNetwork", "newDevice", "crash", "update", "login"}));
}

TEST(OrderedNotices, WithoutADirectLinkNoNoticeOffersIt) {
    // Only the offer is withdrawn. The addresses are still empty and the direct link is still off,
    // so the offer alone decides whether this notice may appear.
    auto f = everyNotice(Phase::listening());
    f.state.directLinkOffered = false;
    const auto ids = f.noticeIDs();
    EXPECT_EQ(std::ranges::find(ids, "noNetwork"), ids.end());
}

TEST(OrderedNotices, StreamingHidesTheEnvironmentRowsAndShowsTheStreamRows) {
    // Same conditions, other phase. The firewall, video path, refusal and network rows go, and the
    // capture, pointer, other receiver, slow Wi-Fi and encoder rows come. "externalDisplay" shows
    // in both phases, here after the stream rows. "encoder" and "congested" lose to "capture" and
    // "slowWiFi".
    const auto f = everyNotice(Phase::streaming(phone()));
    EXPECT_EQ(f.noticeIDs(), (std::vector<std::string>{"removal", "capture", "relaunch",
                                                       "misplaced", "pointer", "otherReceiver",
                                                       "slowWiFi", "encoderBusy", "externalDisplay",
                                                       "newDevice", "crash", "update", "login"}));
}

TEST(OrderedNotices, TheSecondOfEachPairShowsWhenTheFirstDoesNot) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> set;
        std::vector<std::string> ids;
    };
    // Each row starts from a plain fixture that is listening, has its permission and shows no
    // notice, which the last row proves. Whatever ids appear therefore come from the fields the
    // row sets.
    const std::vector<Case> cases{
        {"bonjour without the local-network denial",
         [](Fixture& f) { f.state.live.bonjourMissing = true; },
         {"bonjour"}},
        {"bonjour needs accepting",
         [](Fixture& f) {
             // The same missing service as in the row above, but a Mac that is not accepting has
             // nothing to announce, so the notice is dropped.
             f.state.live.bonjourMissing = true;
             f.state.accepting = false;
         },
         {}},
        {"encoder without capture",
         [](Fixture& f) {
             f.state.phase = Phase::streaming(phone());
             f.state.live.encoderStoppedSince = now;
         },
         {"encoder"}},
        {"congested without slow Wi-Fi",
         [](Fixture& f) {
             f.state.phase = Phase::streaming(phone());
             f.state.live.wifiCongested = true;
         },
         {"congested"}},
        {"installer without a misplaced copy",
         [](Fixture& f) {
             f.state.installerVolume = InstallerVolumeCheck::Candidate("/m", "D", std::nullopt);
         },
         {"installer"}},
        {"firewall on with undetermined block flags",
         [](Fixture& f) {
             // An undetermined flag counts as not blocking. The notice waits for a definite
             // answer, even though the firewall is on.
             f.state.firewall = {true, std::nullopt, std::nullopt};
         },
         {}},
        {"no permission hides the environment and the external display",
         [](Fixture& f) {
             // Without the screen permission the notices about surroundings are held back, while
             // the crash notice, which has nothing to do with the permission, still shows.
             f.state.hasScreenCapture = false;
             f.state.localNetworkDenied = true;
             f.state.live.externalDisplayUnstableAt = now;
             f.state.crashNotice = now;
         },
         {"crash"}},
        {"postponed and pending: only postponed, no updated",
         [](Fixture& f) {
             // Both fields name the same version, and the app was also just updated. Of the three
             // possible update notices only the postponed one may show, so the person is not told
             // about updates twice.
             f.updater.postponedVersion = "3.0";
             f.updater.pendingVersion = "3.0";
             f.state.updatedToVersion = "2.0";
         },
         {"postponed"}},
        {"a critical update comes right after relaunch",
         [](Fixture& f) {
             // An ordinary update comes near the end of the list, after the crash notice. The
             // critical flag lifts it above the misplaced copy, but not above a failed relaunch.
             f.updater.pendingVersion = "3.0";
             f.updater.pendingCritical = true;
             f.state.relaunchFailed = true;
             f.state.runningFromMisplacedCopy = true;
         },
         {"relaunch", "update", "misplaced"}},
        {"nothing applies", [](Fixture&) {}, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.set(f);
        EXPECT_EQ(f.noticeIDs(), c.ids) << c.name;
    }
}

TEST(OrderedNotices, EventNoticesLastSixHundredSecondsAndAFutureTimeIsRecent) {
    using Field = std::optional<Date> EngineLive::*;
    // Pointers to members let one loop test three fields of the live state under the same rule.
    // The id beside each is the notice that the field raises.
    const std::vector<std::pair<Field, std::string>> rows{
        {&EngineLive::videoPathFailedAt, "videoPath"},
        {&EngineLive::refusedNotLocalAt, "refusedNotLocal"},
        {&EngineLive::refusedUnpairedAt, "refusedUnpaired"},
    };
    // The window is open at its end: an age of 599.9 s still shows and exactly 600 s does not. A
    // time 30 s ahead, as after a clock change, gives a negative age and counts as recent.
    const std::vector<std::pair<Date, bool>> ages{
        {now - 599900ms, true}, {now - 600s, false}, {now + 30s, true}};
    for (const auto& [field, id] : rows) {
        for (const auto& [at, shown] : ages) {
            Fixture f;
            f.state.live.*field = at;
            EXPECT_EQ(f.noticeIDs() == std::vector<std::string>{id}, shown) << id;
        }
    }
}

TEST(OrderedNotices, OutsideNamesAreEscapedInMarkedTitles) {
    Fixture f;
    // The name holds the two characters that would harm a marked title: the bar, which marks a
    // place to break the line, and a line feed. The bar must come out escaped and the line feed as
    // a space.
    f.state.newDeviceNotice = NewDeviceNotice{"A|B\nC", now, 1, {"d1"}, true};
    // The nickname is found by the device id in the notice. It then leads the title, with the
    // phone's own name in brackets behind it.
    f.state.deviceNicknames["d1"] = "Mine";
    const auto notices = orderedNotices(f.input());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "「Mine（A\\|B C）」を|登録しました");
    // Taking the marks out removes the plain bars and turns the escaped one back into the bar of
    // the name.
    EXPECT_EQ(PhraseText::plainText(notices[0].title), "「Mine（A|B C）」を登録しました");
}

// The misplaced banner gives a reason true of every build (a copy in a read-only place cannot be
// opened at login; whether it could look for updates depends on the build), and after a failed
// move says what happened and what works from here. The alert shown at the failure says the same
// with the file the reason is about and where both copies are.
TEST(OrderedNotices, TheMisplacedBannerSaysWhatIsTrueAndAFailedMoveWhatHappened) {
    using F = MoveFailureNote::Kind;
    // The arguments after the reason are the file the failure is about, the copy now running and
    // the copy in the home folder. The home path contains a bar on purpose, to show how marked and
    // plain texts treat it.
    const auto note = [](F kind, std::string reason = {}) {
        return MoveFailureNote{kind, std::move(reason), "/home/a|b/Applications/Duvela/duvela",
                               "/media/a/Duvela", "/home/a|b/Applications/Duvela"};
    };
    struct Case {
        const char* name;
        bool failed;
        std::optional<MoveFailureNote> failure;
        std::vector<std::string> says;
    };
    // The flag and the note are separate inputs. A flag without a note stands for a failure at an
    // earlier launch, whose details are gone, so the banner can only speak of it in general terms.
    const Case cases[] = {
        {"not moved yet", false, std::nullopt, {"「ログイン時に開く」を|選べません。"}},
        {"failed at an earlier launch", true, std::nullopt, {"移したあとも"}},
        {"trash refused",
         true,
         note(F::trashRefused, "ゴミ箱とは別のディスクにあります"),
         {"ゴミ箱へ|移せなかったため|（ゴミ箱とは別のディスクにあります）、|元の場所に|"
          "戻しました。",
          "「~/Applications」の|Duvela を|削除してから、"}},
        {"copy",
         true,
         note(F::copy, "ディスクの空きが足りません"),
         {"コピーできませんでした|（ディスクの空きが足りません）。",
          "もう一度|開いて|移してください。"}},
        {"kept aside",
         true,
         note(F::keptAside, "使用中です"),
         {"隠した|名前で|残しました。", "「~/Applications」の|Duvela から|開いてください。"}},
        {"copy not verified",
         true,
         note(F::copyNotVerified),
         {"確かめられなかったため、|消しました。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.state.runningFromMisplacedCopy = true;
        f.state.moveToApplicationsFailed = c.failed;
        f.state.moveToApplicationsFailure = c.failure;
        const auto notices = orderedNotices(f.input());
        // These two must stop the test on failure, because the lines below index the list and read
        // the optional detail.
        ASSERT_EQ(notices.size(), 1u);
        ASSERT_TRUE(notices[0].detail);
        const auto& detail = *notices[0].detail;
        // Only fragments are compared, so the rest of the sentence may change. The bars are part
        // of each fragment, so moving a line break inside one fails the test.
        for (const auto& says : c.says) EXPECT_NE(detail.find(says), std::string::npos) << detail;
        // The banner must not speak of updates or dragging, nor show the full path. It names the
        // folder in its short form with the tilde.
        for (const std::string_view untrue : {"アップデート", "ドラッグ", "Applications/Duvela"})
            EXPECT_EQ(detail.find(untrue), std::string::npos) << detail;
    }

    // The alert is plain text, unlike the banner: it carries no break marks, and the bar in the
    // path stays as it is, without a backslash. It also adds the file behind the reason and the
    // places of both copies.
    const auto told = moveFailureAlert(note(F::copy, "ディスクの空きが足りません"));
    EXPECT_EQ(told.message, "Duvela を「~/Applications」へ移せませんでした");
    EXPECT_EQ(
        told.informative,
        "この Duvela を「~/Applications」へコピーできませんでした（ディスクの空きが足りません："
        "/home/a|b/Applications/Duvela/duvela）。\n\n"
        "元の Duvela：/home/a|b/Applications/Duvela\nこの Duvela：/media/a/Duvela\n\n"
        "Duvela を終了し、もう一度開いて移してください。");
}

TEST(StatusText, HeadlineAndDetailForEveryPhase) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> set;
        std::string headline;
        StatusTextModel::Form form;
        std::string detail;
    };
    // The rows also fix which condition wins when several hold. A nickname replaces the phone's
    // name, and a name made only of a zero-width space falls back to "iPhone", so the headline
    // never starts with a blank.
    const std::vector<Case> cases{
        {"no permission while streaming",
         [](Fixture& f) {
             // The missing permission is asked about before the phase: even a running stream gets
             // the permission headline.
             f.state.hasScreenCapture = false;
             f.state.phase = Phase::streaming(phone());
         },
         "画面収録の許可が必要です", StatusTextModel::Form::phrase,
         "iPhone に|映す画面だけを|取り込みます。|Mac の|ほかの画面は|送りません。"},
        {"preparing", [](Fixture& f) { f.state.phase = Phase::preparing(phone("a|b")); },
         "画面を用意しています", StatusTextModel::Form::phrase, "a\\|b と|つないでいます。"},
        {"streaming with a nickname",
         [](Fixture& f) {
             auto p = phone();
             p.deviceID = "d1";
             f.state.deviceNicknames["d1"] = "仕事用";
             f.state.phase = Phase::streaming(p);
         },
         "仕事用 に表示しています", StatusTextModel::Form::routeLine, ""},
        {"streaming, a name that cleans to nothing",
         [](Fixture& f) { f.state.phase = Phase::streaming(phone("\u200b")); },
         "iPhone に表示しています", StatusTextModel::Form::routeLine, ""},
        {"stopped", [](Fixture& f) { f.state.phase = Phase::stopped(); }, "オフ",
         StatusTextModel::Form::phrase,
         "オンにすると、|iPhone から|この Mac が|見えるように|なります。"},
        {"listening, blocked by the firewall",
         [](Fixture& f) {
             // This detail sends the person to the notices below, which is only right because the
             // same firewall state also raises a notice there.
             f.state.firewall = {true, true, false};
         },
         "iPhone を待っています", StatusTextModel::Form::phrase,
         "このままでは、|iPhone から|この Mac "
         "が|見つかりません。|下の|知らせを|確かめてください。"},
        // The local-network flag has no notice here: a status that sent the person to one
        // would point at nothing.
        {"listening, the local network flag up",
         [](Fixture& f) { f.state.localNetworkDenied = true; }, "iPhone を待っています",
         StatusTextModel::Form::phrase, "iPhone で|Duvela を|開くと、|つながります。"},
        {"listening, firewall blocks but not accepting",
         [](Fixture& f) {
             // The firewall still blocks, but while nothing is being accepted it does not change
             // the advice, so the ordinary listening text returns.
             f.state.firewall = {true, true, false};
             f.state.accepting = false;
         },
         "iPhone を待っています", StatusTextModel::Form::phrase,
         "iPhone で|Duvela を|開くと、|つながります。"},
        {"listening before the first pairing", [](Fixture& f) { f.hasPairedOnce = false; },
         "iPhone を待っています", StatusTextModel::Form::phrase,
         "iPhone の|Duvela で、|この Mac の|QR を|読み取ってください。"},
        {"listening", [](Fixture&) {}, "iPhone を待っています", StatusTextModel::Form::phrase,
         "iPhone で|Duvela を|開くと、|つながります。"},
        {"listening without an address, no direct link here",
         [](Fixture& f) {
             // Two pieces of advice compete here: no address, and no phone paired yet. The address
             // comes first, since scanning the code would not help without a network.
             f.state.addresses.clear();
             f.hasPairedOnce = false;
         },
         "iPhone を待っています", StatusTextModel::Form::phrase,
         "この Mac の|ネットワークの|アドレスが|見つかりません。|Mac を|Wi-Fi か|有線 LAN に|"
         "つないでください。"},
        {"listening without an address where a direct link is offered",
         [](Fixture& f) {
             // A direct link can do without a network address, so the missing address is no longer
             // reported.
             f.state.addresses.clear();
             f.state.directLinkOffered = true;
         },
         "iPhone を待っています", StatusTextModel::Form::phrase,
         "iPhone で|Duvela を|開くと、|つながります。"},
        {"lingering", [](Fixture& f) { f.state.phase = Phase::lingering(now + 30s); },
         "iPhone が離れました", StatusTextModel::Form::lingering, ""},
        {"failed",
         [](Fixture& f) {
             // The detail is empty for the failure form because its text is in failureMessage.
             // Lingering likewise uses lingerText, and streaming uses routeText.
             f.state.phase = Phase::failed({Kind::other, "x"});
         },
         "始められませんでした", StatusTextModel::Form::failure, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.set(f);
        const auto m = statusText(f.input());
        EXPECT_EQ(m.headline, c.headline) << c.name;
        EXPECT_EQ(m.form, c.form) << c.name;
        EXPECT_EQ(m.detail, c.detail) << c.name;
    }
}

TEST(StatusText, RouteLineNamesADirectLinkBySentence) {
    Fixture f;
    // A direct link has a sentence of its own. Other routes put their name in front of a common
    // ending, as the cable does below.
    f.state.phase = Phase::streaming(phone("p", ConnectionRoute::direct));
    EXPECT_EQ(statusText(f.input()).routeText, "Wi-Fi の電波で直接つながっています");
    f.state.phase = Phase::streaming(phone("p", ConnectionRoute::cable));
    EXPECT_EQ(statusText(f.input()).routeText, "ケーブル でつながっています");
}

TEST(StatusText, FailureMessageForEveryKind) {
    const std::vector<std::tuple<Kind, std::string, std::string_view>> rows{
        {Kind::listen, "e", "iPhone からの|接続を|待ち受けられませんでした。"},
        {Kind::permission, "e", "X サーバーが|画面の|読み取りを|断りました。"},
        {Kind::display, "e", "iPhone 用の|画面を|作れませんでした。"},
        {Kind::capture, "e", "画面を|取り込めませんでした。"},
        {Kind::encoder, "e", "映像の|圧縮を|始められませんでした。"},
        {Kind::setup, "e", "Duvela の|準備が|できませんでした。"},
        {Kind::unsupported, "e", "この X サーバーでは、|今の Duvela は"},
        {Kind::other, "e", "もう一度|試してください。|続くときは、"},
    };
    for (const auto& [kind, detail, start] : rows) {
        Fixture f;
        f.state.phase = Phase::failed({kind, detail});
        const auto m = statusText(f.input());
        // Only the start is compared, so the advice that follows may change freely. The engine's
        // own detail is kept apart in failureDetail and must come through unaltered for each kind.
        EXPECT_TRUE(m.failureMessage.starts_with(start)) << m.failureMessage;
        EXPECT_TRUE(m.offersDetail);
        EXPECT_EQ(m.failureDetail, detail);
    }
}

TEST(StatusText, LingerCountdownAndTheWakeText) {
    const std::string wake =
        "Mac の画面が|消えている間は、|画面を|片付けません。|Mac "
        "を|使い始めてから、|設定の|時間だけ|残します。";
    struct Case {
        std::optional<Date> until;
        bool runs;
        std::string text;
    };
    // The countdown runs up to and including 86400 s, one day. At 86401 s the text is the same as
    // with no deadline at all. Fractions are rounded up, so 0.2 s reads as 1 and the count does
    // not reach 0 early; a deadline 5 s in the past is held at 0, not shown as -5.
    const std::vector<Case> cases{
        {now + 86401s, false, wake},
        {std::nullopt, false, wake},
        {now + 86400s, true, "86400 秒後に|片付けます。|つなぎ直せば|配置は|そのままです。"},
        {now + 30s, true, "30 秒後に|片付けます。|つなぎ直せば|配置は|そのままです。"},
        {now + 200ms, true, "1 秒後に|片付けます。|つなぎ直せば|配置は|そのままです。"},
        {now - 5s, true, "0 秒後に|片付けます。|つなぎ直せば|配置は|そのままです。"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.state.phase = c.until ? Phase::lingering(*c.until) : Phase::lingeringWithoutDeadline();
        const auto m = statusText(f.input());
        EXPECT_EQ(m.countdownRuns, c.runs);
        EXPECT_EQ(m.lingerText, c.text);
        // No leave reason was recorded in this fixture, so there is nothing to explain beside the
        // countdown.
        EXPECT_EQ(m.leaveText, std::nullopt);
    }
}

TEST(StatusText, LeaveReasonFollowsTheAdviceOnlyForALostConnection) {
    Fixture f;
    f.state.phase = Phase::lingering(now + 30s);
    // The advice is built from two fields: the reason says the connection was lost, and the last
    // route says which network to check. With Wi-Fi it asks whether the phone is on the same one.
    f.state.live.lastLeave = ReceiverLeave::lostConnection;
    f.state.lastStreamedRoute = ConnectionRoute::wifi;
    EXPECT_EQ(statusText(f.input()).leaveText,
              "通信が|途切れました。|iPhone が|同じ Wi-Fi に|いるか|確かめてください。");
    // An unspecified reason gives no text at all, even though the route is still known.
    f.state.live.lastLeave = ReceiverLeave::other;
    EXPECT_EQ(statusText(f.input()).leaveText, std::nullopt);
    // A refresh setting that waits for the next connection changes the second half of the
    // countdown text: coming back no longer leaves everything as it was.
    f.state.refreshAppliesOnReconnect = true;
    // When the person ended it on the phone, the text says so and adds no network advice.
    f.state.live.lastLeave = ReceiverLeave::receiverUser;
    const auto m = statusText(f.input());
    EXPECT_EQ(m.leaveText, "iPhone で|「接続を切る」が|押されました。");
    EXPECT_TRUE(m.lingerText.starts_with("30 秒後に|片付けます。|設定を|変えたので、"));
}

TEST(PanelTexts, ElapsedJapaneseDetectionAndFailureDetail) {
    // Minutes are rounded down and hours start at 3600 s: 3599 s is 59 minutes, 3600 s is 1 hour 0
    // minutes. Under a minute, and for a start time in the future, the text says that the
    // connection was just made.
    EXPECT_EQ(elapsedText(now - 59s, now), "今つないだ");
    EXPECT_EQ(elapsedText(now - 60s, now), "1 分");
    EXPECT_EQ(elapsedText(now - 3599s, now), "59 分");
    EXPECT_EQ(elapsedText(now - 3600s, now), "1 時間 0 分");
    EXPECT_EQ(elapsedText(now + 100s, now), "今つないだ");
    // Half-width katakana and Japanese brackets do not count as Japanese text; one kanji or
    // hiragana is enough.
    for (const auto& [text, japanese] : std::vector<std::pair<std::string, bool>>{{"abc", false},
                                                                                  {"漢", true},
                                                                                  {"か", true},
                                                                                  {"ｶﾀｶﾅ", false},
                                                                                  {"「」", false},
                                                                                  {"", false}})
        EXPECT_EQ(containsKanaOrKanji(text), japanese) << text;
    // A Japanese detail is shown to someone who reads Japanese. Other languages get a sentence
    // saying that the explanation goes into the problem report, and a detail without Japanese
    // characters passes through unchanged.
    EXPECT_EQ(failureDetailText("失敗", {"ja-JP"}), "失敗");
    EXPECT_EQ(failureDetailText("失敗", {"en"}), "詳しい説明は、不具合の報告に入ります。");
    EXPECT_EQ(failureDetailText("failed", {"en"}), "failed");
}

TEST(StatusPill, LabelAndActivityByState) {
    struct Case {
        bool permission;
        Phase phase;
        bool paused;
        std::string label;
        bool active;
    };
    // The permission is checked before the phase, so the first row is not active although a stream
    // runs. Pausing turns the streaming label and its activity off. Only preparing and an unpaused
    // stream count as active.
    const std::vector<Case> cases{
        {false, Phase::streaming(phone()), false, "許可が必要", false},
        {true, Phase::preparing(phone()), false, "接続中", true},
        {true, Phase::streaming(phone()), true, "一時停止", false},
        {true, Phase::streaming(phone()), false, "表示中", true},
        {true, Phase::lingering(now), false, "待機中", false},
        {true, Phase::listening(), false, "待機中", false},
        {true, Phase::failed({}), false, "エラー", false},
        {true, Phase::stopped(), false, "オフ", false},
    };
    for (const auto& c : cases) {
        ModelState s;
        s.hasScreenCapture = c.permission;
        s.phase = c.phase;
        s.userPaused = c.paused;
        EXPECT_EQ(statusPill(s), (StatusPillModel{c.label, c.active})) << c.label;
    }
}

TEST(FailureActions, PrimaryButtonAndSupportAnchorByKind) {
    using K = PanelAction::Kind;
    // The permission and unsupported kinds have support pages of their own, while the other three
    // share one. The main button is retrying, except where a retry cannot help: setup needs a
    // relaunch and unsupported needs an update.
    const std::vector<std::tuple<Kind, std::string, K, std::string>> rows{
        {Kind::permission, "もう一度", K::restartAccepting, "screen-recording"},
        {Kind::unsupported, "アップデートを確認", K::checkForUpdate, "macos-update"},
        {Kind::setup, "Duvela を開き直す", K::relaunch, "mac-failed"},
        {Kind::listen, "もう一度", K::restartAccepting, "mac-failed"},
        {Kind::other, "もう一度", K::restartAccepting, "mac-failed"},
    };
    for (const auto& [kind, title, action, anchor] : rows) {
        const auto m = failureActions(ModelState{}, kind);
        EXPECT_EQ(m.primary.title, title);
        EXPECT_EQ(m.primary.action.kind, action);
        EXPECT_EQ(m.support.action, PanelAction::support(anchor));
        EXPECT_EQ(m.report.action.kind, K::openReport);
    }
    // While a relaunch is under way the same button changes its title to say so.
    ModelState relaunching;
    relaunching.relaunching = true;
    EXPECT_EQ(failureActions(relaunching, Kind::setup).primary.title, "開き直しています…");
}

std::vector<std::string> chipLabels(const std::vector<ChipModel>& chips) {
    std::vector<std::string> labels;
    // The accessibility label is compared because it is there in both forms of a chip, whereas the
    // compact form has no visible text.
    for (const auto& c : chips) labels.push_back(c.accessibilityLabel());
    return labels;
}

TEST(DeviceCard, SmoothMotionChipAndInfoLineMeetAtExactlySixtyOneHertz) {
    struct Case {
        std::optional<double> hz;
        bool smooth;
        bool chip;
        bool infoLine;
    };
    // 61 Hz belongs to the slow side. With smooth motion on, 61.0 gives the "stopped" chip and
    // 61.5 the info line instead, so the two never show together. A rate of zero is treated like
    // no rate and gives neither. The info line follows the rate alone: 120 Hz brings it up even
    // with the setting off.
    const std::vector<Case> cases{
        {61.0, true, true, false},   {61.5, true, false, true},
        {0.0, true, false, false},   {std::nullopt, true, false, false},
        {61.0, false, false, false}, {120.0, false, false, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.state.phase = Phase::streaming(phone());
        f.state.smoothMotion = c.smooth;
        f.state.live.refreshHz = c.hz;
        const auto chips = chipRow(f.input(), phone(), ChipRowPart::all, false);
        const bool hasChip = std::ranges::any_of(
            chips, [](const ChipModel& m) { return m.label == "なめらか：停止中"; });
        EXPECT_EQ(hasChip, c.chip) << c.hz.value_or(-1);
        const auto card = deviceCard(f.input(), phone());
        // Three info lines are there in each of these cases; the smooth motion line is the fourth.
        EXPECT_EQ(card.infoLines.size(), c.infoLine ? 4u : 3u) << c.hz.value_or(-1);
    }
}

TEST(DeviceCard, SmoothInfoLineFollowsTheOutputRate) {
    Fixture f;
    f.state.phase = Phase::streaming(phone());
    f.state.live.refreshHz = 120;
    // The limit is set from the start but is mentioned only once the output has really dropped. At
    // 61 frames the card still says the phone gets the smooth picture; at 60 it blames the hot
    // Mac.
    f.state.live.outputLimit = OutputLimit::macHot;
    f.state.live.outputFps = 61;
    EXPECT_EQ(deviceCard(f.input(), phone()).infoLines[2],
              "「なめらかさを優先」が効いています。iPhone へも、なめらかに送っています。");
    f.state.live.outputFps = 60;
    EXPECT_EQ(deviceCard(f.input(), phone()).infoLines[2],
              "「なめらかさを優先」が効いています。Mac が熱いので、iPhone "
              "へはふだんの枚数で送っています。");
    // A setting that waits for a new connection takes over this line, because describing the
    // present rate would hide that a change is pending.
    f.state.refreshDiffersFromPlan = true;
    f.state.refreshAppliesOnReconnect = true;
    EXPECT_TRUE(deviceCard(f.input(), phone()).infoLines[2].starts_with("設定の変更は、"));
}

TEST(DeviceCard, ChipsInOrderAndTheirCompactForm) {
    Fixture f;
    f.state.phase = Phase::streaming(phone());
    f.state.live.pointerPermitted = true;  // the model's own reading is still false
    f.state.live.touchInUse = true;
    f.state.keepDisplayAwake = true;
    f.state.live.refreshHz = 60;
    // 10% is the last value that gets the empty battery symbol; 11% further down already gets the
    // next one. The chip itself shows at both.
    f.state.live.receiverBattery = 0.10;
    f.state.live.receiverCharging = false;
    f.state.live.receiverThermal = "serious";
    const auto full = chipRow(f.input(), phone(), ChipRowPart::all, false);
    EXPECT_EQ(chipLabels(full),
              (std::vector<std::string>{"Wi-Fi", "タッチ操作", "「Mac の画面を消さない」：オン",
                                        "なめらか：停止中", "iPhone の電池 10%、充電していません",
                                        "iPhone が熱くなっています"}));
    EXPECT_EQ(full[4].symbol, "battery.0percent");
    // Tapping the touch chip pauses the pointer, hence the true in its action.
    EXPECT_EQ(full[1].action, PanelAction::of(PanelAction::Kind::setPointerPaused, {}, true));
    const auto compact = chipRow(f.input(), phone(), ChipRowPart::all, true);
    // The compact row drops the visible texts but must keep the same chips in the same order with
    // the same labels, so a screen reader notices no difference.
    EXPECT_EQ(chipLabels(compact), chipLabels(full));
    for (const auto& chip : compact) EXPECT_EQ(chip.text, std::nullopt);
    EXPECT_EQ(compact[3].symbol, "tortoise");
    // The two parts split the full row without loss: the first holds one chip, the second the
    // other five, six in all.
    EXPECT_EQ(chipRow(f.input(), phone(), ChipRowPart::first, false).size(), 1u);
    EXPECT_EQ(chipRow(f.input(), phone(), ChipRowPart::second, false).size(), 5u);

    f.state.live.receiverBattery = 0.11;
    EXPECT_EQ(chipRow(f.input(), phone(), ChipRowPart::all, false)[4].symbol, "battery.25percent");
    // Charging removes the battery chip and the end of touch use removes the touch chip, leaving
    // four of six in their old order.
    f.state.live.receiverCharging = true;
    f.state.live.touchInUse = false;
    EXPECT_EQ(chipLabels(chipRow(f.input(), phone(), ChipRowPart::all, false)),
              (std::vector<std::string>{"Wi-Fi", "「Mac の画面を消さない」：オン",
                                        "なめらか：停止中", "iPhone が熱くなっています"}));
}

TEST(DeviceCard, ChipArrangementIsTheFirstThatFits) {
    // The arguments are the room available, the width of the whole row, the widths of the two
    // split rows, and the compact width. An exact fit counts: 200 in 200 stays on one row. At 201
    // it splits, provided both parts fit; a second part of 201 forces the compact row.
    EXPECT_EQ(chooseChipArrangement(200, 200, 60, 150, 90), ChipArrangement::oneRow);
    EXPECT_EQ(chooseChipArrangement(200, 201, 60, 200, 90), ChipArrangement::twoRows);
    EXPECT_EQ(chooseChipArrangement(200, 260, 60, 201, 90), ChipArrangement::compactRow);
    // Not even the compact row's 90 fits into 50. It is still chosen, as the last resort.
    EXPECT_EQ(chooseChipArrangement(50, 260, 60, 201, 90), ChipArrangement::compactRow);
}

TEST(DeviceCard, StatisticsAndNameLine) {
    Fixture f;
    f.state.phase = Phase::streaming(phone());
    auto m = deviceCard(f.input(), phone());
    // Values that are not known yet show a dash, while the data rate starts at a real zero.
    EXPECT_EQ(m.latencyText, "-");
    EXPECT_EQ(m.resolutionText, "-");
    EXPECT_EQ(m.rateText, "0.0 Mbps");
    EXPECT_EQ(m.nameLine, "Aya's iPhone に表示しています");
    f.state.live.mode = LogicalSize{1180, 820};
    f.state.live.mbps = 12.345;
    // Pausing changes three things at once: the strip joins latency, size and rate in one line,
    // the name line says that showing has stopped, and the button offers to resume. Its action
    // carries false because it sets the paused state to off.
    f.state.userPaused = true;
    m = deviceCard(f.input(), phone());
    // The latency is still unknown and keeps its dash inside the strip; 12.345 is cut to one
    // decimal.
    EXPECT_EQ(m.pausedStripText(), "- · 1180 × 820 · 12.3 Mbps");
    EXPECT_EQ(m.nameLine, "Aya's iPhone への表示を止めています");
    EXPECT_EQ(m.pauseButton.title, "表示を再開");
    EXPECT_EQ(m.pauseButton.action, PanelAction::of(PanelAction::Kind::setUserPaused, {}, false));
}

// Every notice, check row, failure and permission text names this desktop's places: none sends
// the person to another system's settings or says that system did something.
TEST(PanelTexts, NoTextNamesAnotherSystemsPlaces) {
    std::vector<std::string> texts;
    const auto add = [&](const std::string& text) { texts.push_back(text); };
    // Both phases are needed, since the notices about surroundings and those about the stream do
    // not appear together.
    for (const auto& phase : {Phase::listening(), Phase::streaming(phone())}) {
        for (const auto& n : orderedNotices(everyNotice(phase).input())) {
            add(n.title);
            if (n.detail) add(*n.detail);
            for (const auto& b : n.actions) add(b.title);
        }
    }
    auto unread = allChecksOk();
    // An unread Wi-Fi state is neither on nor off, and gives the card wording that the first
    // fixture does not reach.
    unread.state.wifiPowerOn.reset();
    unread.state.localNetworkDenied = true;
    for (const auto& f : {everyNotice(Phase::listening()), unread}) {
        for (const auto& row : checksCard(f.input(), true).rows) {
            add(row.title);
            if (row.detail) add(*row.detail);
            if (row.action) add(row.action->title);
        }
    }
    for (const Kind kind : {Kind::permission, Kind::display, Kind::unsupported}) {
        Fixture f;
        f.state.phase = Phase::failed({kind, ExternalDisplayFlapDetector::noticeText()});
        add(statusText(f.input()).detail);
    }
    // The permission card is read in both states, before and after the permission was requested.
    for (const bool requested : {false, true}) {
        ModelState s;
        s.requestedScreenCapture = requested;
        add(permissionCard(s).primaryTitle);
        add(permissionCard(s).steps);
    }
    for (const auto& text : texts)
        for (const std::string_view other :
             {"システム設定", "コントロールセンター", "macOS", "アクセシビリティ", "プライバシー"})
            EXPECT_EQ(text.find(other), std::string::npos) << text;
}

TEST(MainPane, SectionsFollowPermissionPhaseAndFirstPairing) {
    using Place = MainPaneModel::PairCardPlace;
    struct Case {
        std::string name;
        bool first, accepting;
        Phase phase;
        Place pairCard;
        bool displayRow, checksButton;
    };
    // Before the first pairing the pair card sits in the status section while the Mac waits, and
    // moves to the lower block when it is not accepting. After it, the lower block is its place.
    // Failure and preparing show no card. The display settings row needs a paired phone and
    // accepting, and the checks button also needs the listening phase.
    const std::vector<Case> cases{
        {"first, listening", true, true, Phase::listening(), Place::statusSection, false, false},
        {"first, lingering", true, true, Phase::lingering(now), Place::statusSection, false, false},
        {"first, failed", true, true, Phase::failed({}), Place::none, false, false},
        {"first, not accepting", true, false, Phase::stopped(), Place::lowerBlock, false, false},
        {"paired, listening", false, true, Phase::listening(), Place::lowerBlock, true, true},
        {"paired, lingering", false, true, Phase::lingering(now), Place::lowerBlock, true, false},
        {"paired, preparing", false, true, Phase::preparing(phone()), Place::none, true, false},
        {"paired, not accepting", false, false, Phase::stopped(), Place::lowerBlock, false, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.hasPairedOnce = !c.first;
        f.state.accepting = c.accepting;
        f.state.phase = c.phase;
        const auto m = mainPane(f.input());
        EXPECT_EQ(m.pairCard, c.pairCard) << c.name;
        EXPECT_EQ(m.showsDisplaySettingsRow, c.displayRow) << c.name;
        EXPECT_EQ(m.showsChecksButton, c.checksButton) << c.name;
        EXPECT_TRUE(m.showsAcceptRow) << c.name;
    }

    // A running stream replaces the status text with the device card and takes the accept row
    // away, while the display settings stay within reach. The glow is dim here with the stream
    // paused.
    Fixture streaming;
    streaming.state.phase = Phase::streaming(phone());
    streaming.state.userPaused = true;
    auto m = mainPane(streaming.input());
    EXPECT_EQ(m.statusForm, MainPaneModel::StatusForm::device);
    EXPECT_EQ(m.glow, PairHeroGlow::dim);
    EXPECT_EQ(std::tuple(m.macWidth, m.phoneWidth, m.heroSpaceBelow),
              std::tuple(118.0, 35.0, 14.0));
    EXPECT_TRUE(m.noticeGapAbove && m.showsDisplaySettingsRow && !m.showsAcceptRow);

    // The phase is still listening, yet the missing permission decides the layout: the pill stays,
    // the lower block and the accept row go. The removal in progress is a separate matter and
    // shows in the disabled quit button.
    Fixture noPermission;
    noPermission.state.hasScreenCapture = false;
    noPermission.state.removingDuvela = true;
    m = mainPane(noPermission.input());
    EXPECT_EQ(m.statusForm, MainPaneModel::StatusForm::permission);
    EXPECT_EQ(m.glow, PairHeroGlow::off);
    EXPECT_TRUE(m.showsPill && m.noticeGapAbove && !m.showsLowerBlock && !m.showsAcceptRow);
    EXPECT_FALSE(m.quitEnabled);
}

}  // namespace
}  // namespace duvela::panel

namespace duvela::panel {
namespace {

TEST(SmoothMotionStatus, MessageAndSwitchButtonByPlanAndPhase) {
    struct Case {
        std::string name;
        bool differs;
        std::optional<double> hz;
        std::optional<RefreshNote> note;
        bool smooth;
        std::optional<std::string> message;
        bool buttons;
    };
    const std::string stillOn =
        "今の|iPhone 用の|画面には、|まだ|「なめらかさを優先」が|効いています。";
    const std::string notYet =
        "今の|iPhone 用の|画面には、|まだ|「なめらかさを優先」が|効いていません。";
    const std::string lowPower = "低電力モードの|間は、|「なめらかさを優先」を|止めます。";
    // The message compares the present rate with 61 Hz: at 61.0 the screen counts as not yet
    // smooth, at 61.5 as still smooth. Without a rate that cannot be told, so the planned note is
    // shown instead, but the button remains because the difference does. The low power note is
    // left out when smooth motion is off.
    const std::vector<Case> cases{
        {"difference at 61.0", true, 61.0, std::nullopt, true, notYet, true},
        {"difference at 61.5", true, 61.5, std::nullopt, true, stillOn, true},
        {"difference without a rate falls to the note", true, std::nullopt, RefreshNote::lowPower,
         true, lowPower, true},
        {"nothing to say", false, 60.0, std::nullopt, true, std::nullopt, false},
        {"low power with smooth motion off", false, 60.0, RefreshNote::lowPower, false,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        ModelState s;
        s.refreshDiffersFromPlan = c.differs;
        s.live.refreshHz = c.hz;
        s.plannedRefreshNote = c.note;
        s.smoothMotion = c.smooth;
        const auto m = smoothMotionStatus(s);
        EXPECT_EQ(m.message, c.message) << c.name;
        EXPECT_EQ(m.switchButton.has_value(), c.buttons) << c.name;
        // The section is shown when it has either a message or a button, so neither can be hidden
        // by the absence of the other.
        EXPECT_EQ(m.shown(), c.message || c.buttons) << c.name;
    }
    ModelState s;
    // No rate and no note are set, so there is no message here; the difference alone is enough to
    // bring up the buttons.
    s.refreshDiffersFromPlan = true;
    s.phase = ModelState::Phase::streaming(ReceiverPeer());
    EXPECT_EQ(smoothMotionStatus(s).switchButton->title, "つなぎ直して切り替える");
    // The title names what switching will cost. With a phone connected it is a reconnect; while
    // lingering there is nobody to reconnect, so the screen is cleared away instead. The
    // deadline's value plays no part in this.
    s.phase = ModelState::Phase::lingering(std::chrono::system_clock::time_point{});
    EXPECT_EQ(smoothMotionStatus(s).switchButton->title, "画面を片付けて切り替える");
    EXPECT_EQ(smoothMotionStatus(s).helpButton->action, PanelAction::support("external-display"));
}

}  // namespace
}  // namespace duvela::panel
