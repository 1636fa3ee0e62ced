// The decisions of the welcome window, the Add-iPhone window and the pairing state views, on a
// demo-free model and the manual main queue.
#include <gtest/gtest.h>

#include "Duvela/Windows/AddIPhoneWindowModel.h"
#include "Duvela/Windows/InstallQRModel.h"
#include "Duvela/Windows/PairingStateModel.h"
#include "Duvela/Windows/WelcomeAutoClose.h"
#include "Duvela/Windows/WelcomeModel.h"
#include "tests/Duvela/Panes/PaneFixtures.h"

namespace duvela::windows {
namespace {

using testing::PaneRig;

// The two addresses let the welcome test tell the kinds apart: with the wired one alone, step
// three no longer speaks of Wi-Fi.
const LocalAddress wifi{"en0", "192.168.0.12", 47123, LocalAddress::Kind::wifi};
const LocalAddress wired{"en7", "192.168.0.34", 47123, LocalAddress::Kind::wired};

// The device is the same in each watch made here. A test that needs a second phone must change
// deviceID afterwards, as the pairing auto-close test does.
PairingWatch watchOf(PairingProgress progress) {
    PairingWatch watch;
    watch.deviceID = "phone-1";
    watch.progress = std::move(progress);
    return watch;
}

// With an id the phone can be matched to a nickname; with none, there is nothing to look one up
// by.
ReceiverPeer peerNamed(std::string name, std::optional<std::string> id) {
    ReceiverPeer peer;
    peer.clientName = std::move(name);
    peer.deviceID = std::move(id);
    return peer;
}

// Each row holds what the rows after it need and breaks the rows before; row 2 shows that a
// phone being followed wins over a missing address, unlike the pane.
TEST(AddIPhoneWindowModel, StatesInTheWindowsOrder) {
    using S = AddIPhoneState;
    struct Case {
        bool accepting, pending, watch, address, expired;
        panes::PairingFacts facts;
        bool unavailable;
        S state;
    };
    const panes::PairingFacts all{true, true, true, false};
    // The second row has accepting off but its start pending, and that is enough to get past
    // acceptingOff. The two qrHidden rows clear the first and the second fact in turn, so either
    // one hides the code. In the last two rows the third fact is cleared as well, and
    // pairingUnavailable then decides between unavailable and preparing.
    const std::vector<Case> cases = {
        {false, false, true, false, true, all, true, S::acceptingOff},
        {false, true, true, false, true, all, true, S::progress},
        {true, false, false, false, true, all, true, S::noAddress},
        {true, false, false, true, true, all, true, S::expired},
        {true, false, false, true, false, all, true, S::qrShown},
        {true, false, false, true, false, {true, false, true, false}, true, S::qrHidden},
        {true, false, false, true, false, {false, true, true, false}, true, S::qrHidden},
        {true, false, false, true, false, {false, false, false, false}, true, S::unavailable},
        {true, false, false, true, false, {false, false, false, false}, false, S::preparing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        PaneRig rig(false);
        rig.with(&ModelState::accepting, c.accepting)
            .with(&ModelState::acceptStartPending, c.pending)
            .with(&ModelState::addresses,
                  c.address ? std::vector<LocalAddress>{wifi} : std::vector<LocalAddress>{})
            .with(&ModelState::pairingUnavailable, c.unavailable);
        if (c.watch)
            rig.with(&ModelState::pairingWatch,
                     std::optional(watchOf(PairingProgress::registered("iPhone"))));
        // The screens' state is one field of the model, so it is copied, changed and put back
        // whole.
        auto screens = rig.state().pairingScreens;
        screens.expired = c.expired;
        rig.with(&ModelState::pairingScreens, screens);
        EXPECT_EQ(addIPhoneState(*rig.model, c.facts), c.state) << "row " << i;
    }
    // A demo has no addresses to miss.
    PaneRig demo;
    demo.with(&ModelState::accepting, true).with(&ModelState::addresses, {});
    // The same empty address list gives noAddress in the table, where the rig is no demo.
    EXPECT_EQ(addIPhoneState(*demo.model, {}), S::preparing);
}

TEST(AddIPhoneWindowModel, PlacementBesideTheAnchor) {
    const ScreenRect screen{0, 25, 1440, 875};  // below a 25 px top bar
    struct Case {
        const char* name;
        std::optional<ScreenRect> anchor;
        std::optional<ScreenRect> visible;
        std::optional<ScreenPoint> origin;
        double height = 700;
    };
    const double w = 460;
    // The window keeps a gap of 12 to the anchor: on the left 1000 - 460 - 12 = 528, on the right
    // 100 + 340 + 12 = 452. Beside the wide anchor the left would start at -172 and the right
    // would end at 1572, past 1440, so there is no origin and the window is centred. The area ends
    // at 25 + 875 = 900, so a low anchor gives 900 - 700 = 200. A height of 900 would give 0, and
    // the area's top at 25 wins over its bottom.
    const std::vector<Case> cases = {
        {"left, tops level", ScreenRect{1000, 30, 340, 500}, screen, ScreenPoint{528, 30}},
        {"near the left edge: right", ScreenRect{100, 30, 340, 500}, screen, ScreenPoint{452, 30}},
        {"neither side fits: centred", ScreenRect{300, 30, 800, 500}, screen, std::nullopt},
        {"anchor above the area: top of the area", ScreenRect{1000, 0, 340, 500}, screen,
         ScreenPoint{528, 25}},
        {"low anchor: bottom stays in the area", ScreenRect{1000, 600, 340, 200}, screen,
         ScreenPoint{528, 200}},
        {"taller than the area: the title bar stays in it", ScreenRect{1000, 600, 340, 200}, screen,
         ScreenPoint{528, 25}, 900},
        {"no visible anchor: centred", std::nullopt, screen, std::nullopt},
        {"no screen: centred", ScreenRect{1000, 30, 340, 500}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placePairingWindow(w, c.height, c.anchor, c.visible), c.origin) << c.name;
}

TEST(WelcomeModel, StatesStepsAndBottom) {
    using B = WelcomeModel::Bottom;
    struct Case {
        bool permission, requested, streaming, wiredOnly;
        WelcomeState state;
        B bottom;
        bool later, relaunchBlock, stepOneDone, stepThreeDone;
        std::string stepThree;
    };
    const std::string wifiStep = "同じ Wi-Fi で、QR を読み取る";
    // Streaming decides the state first: the last row is connected even without permission. The
    // other flags keep their own rules there. Step one is done when permission is held, step three
    // while streaming, and the relaunch block shows when permission was requested but is not held.
    // Later is offered until a phone is connected.
    const std::vector<Case> cases = {
        {false, false, false, false, WelcomeState::notAsked, B::allowCapture, true, false, false,
         false, wifiStep},
        {false, true, false, false, WelcomeState::asked, B::openSettings, true, true, false, false,
         wifiStep},
        {true, true, false, true, WelcomeState::ready, B::registerPhone, true, false, true, false,
         "同じネットワークで、QR を読み取る"},
        {true, false, true, false, WelcomeState::connected, B::close, false, false, true, true,
         wifiStep},
        {false, true, true, false, WelcomeState::connected, B::close, false, true, false, true,
         wifiStep},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        PaneRig rig(false);
        rig.with(&ModelState::hasScreenCapture, c.permission)
            .with(&ModelState::requestedScreenCapture, c.requested)
            .with(&ModelState::addresses, std::vector<LocalAddress>{c.wiredOnly ? wired : wifi});
        if (c.streaming)
            rig.with(&ModelState::phase,
                     ModelState::Phase::streaming(peerNamed("iPhone", std::nullopt)));
        const auto w = WelcomeModel::of(*rig.model, {});
        EXPECT_EQ(w.state, c.state) << i;
        EXPECT_EQ(w.bottom, c.bottom) << i;
        EXPECT_EQ(w.showsLater, c.later) << i;
        EXPECT_EQ(w.showsRelaunchBlock, c.relaunchBlock) << i;
        EXPECT_EQ(w.stepOneDone, c.stepOneDone) << i;
        // The detail under step one is the exact opposite of its done mark, so a finished step
        // folds up.
        EXPECT_EQ(w.stepOneDetail, !c.stepOneDone) << i;
        EXPECT_EQ(w.stepThreeDone, c.stepThreeDone) << i;
        EXPECT_EQ(w.stepThreeTitle, c.stepThree) << i;
    }
    // The label speaks of checking again, though the action is named for the settings.
    EXPECT_EQ(WelcomeModel::bottomTitle(B::openSettings), "確かめ直す");
}

TEST(WelcomeModel, HeroRule) {
    // Exactly the smallest height that still shows the hero, so in the rows using it only the
    // model's state can take the hero away.
    const WelcomeScreen tall{false, std::nullopt, 900.0};
    struct Case {
        const char* name;
        std::function<void(PaneRig&)> setUp;
        WelcomeScreen screen;
        bool hero;
    };
    const auto nothing = [](PaneRig&) {};
    // The size rows come first: 900 is enough and 899 is not, and an unknown screen counts as tall
    // enough. A demo ignores the real screen: without a height of its own it shows the hero even
    // at 700, and with 700 it hides it even on a screen of 1200.
    const std::vector<Case> cases = {
        {"900 px", nothing, tall, true},
        {"899 px", nothing, {false, std::nullopt, 899.0}, false},
        {"no screen", nothing, {}, true},
        {"demo without a height", nothing, {true, std::nullopt, 700.0}, true},
        {"demo at 700", nothing, {true, 700.0, 1200.0}, false},
        {"requested without permission",
         [](PaneRig& r) {
             r.with(&ModelState::requestedScreenCapture, true)
                 .with(&ModelState::hasScreenCapture, false);
         },
         tall, false},
        {"not yet asked", [](PaneRig& r) { r.with(&ModelState::hasScreenCapture, false); }, tall,
         true},
        {"firewall undetermined",
         [](PaneRig& r) {
             // An undetermined firewall must not count as a blocking one; the next row differs
             // just in the last value and loses the hero.
             r.with(&ModelState::accepting, true)
                 .with(&ModelState::firewall, FirewallState{true, std::nullopt, std::nullopt});
         },
         tall, true},
        {"firewall blocks the app",
         [](PaneRig& r) {
             r.with(&ModelState::accepting, true)
                 .with(&ModelState::firewall, FirewallState{true, std::nullopt, true});
         },
         tall, false},
        {"firewall blocks but not accepting",
         [](PaneRig& r) {
             // Accepting is left off here, so the same blocking firewall is no obstacle yet.
             r.with(&ModelState::firewall, FirewallState{true, std::nullopt, true});
         },
         tall, true},
        {"local network denied", [](PaneRig& r) { r.with(&ModelState::localNetworkDenied, true); },
         tall, false},
        {"misplaced copy", [](PaneRig& r) { r.with(&ModelState::runningFromMisplacedCopy, true); },
         tall, false},
        {"login suggestion while streaming",
         [](PaneRig& r) {
             // Nothing dismisses the login suggestion in this rig, so a streaming phone is enough
             // to bring it up and push the hero out.
             r.with(&ModelState::phase,
                    ModelState::Phase::streaming(peerNamed("iPhone", std::nullopt)));
         },
         tall, false},
    };
    for (const auto& c : cases) {
        PaneRig rig(false);
        // Permission is granted before setUp runs, so a row can take it away again. In the other
        // order the two rows without permission would test nothing.
        rig.with(&ModelState::hasScreenCapture, true);
        c.setUp(rig);
        EXPECT_EQ(WelcomeModel::of(*rig.model, c.screen).showsHero, c.hero) << c.name;
    }
}

TEST(WelcomeModel, UpperPartHeight) {
    struct Case {
        const char* name;
        double upper, bottom;
        WelcomeScreen screen;
        std::optional<double> height;
    };
    // The limit is the screen's height less the bottom part and 116 more: 800 - 60 - 116 = 624 and
    // 700 - 100 - 116 = 484. It never falls below 240, which the 300 px screen shows, as 124 would
    // be left. Without a screen the base is 784 with the 116 already taken off, so 784 - 84 = 700.
    // A demo without a height is capped at 4000 whatever the bottom part takes, and one with a
    // height uses that in place of the screen's. An upper part of 0 means not measured, and gives
    // no height.
    const std::vector<Case> cases = {
        {"not measured yet", 0, 60, {false, std::nullopt, 700.0}, std::nullopt},
        {"800 px screen", 2000, 60, {false, std::nullopt, 800.0}, 624.0},
        {"700 px screen", 2000, 100, {false, std::nullopt, 700.0}, 484.0},
        {"fits: its own height", 300, 60, {false, std::nullopt, 800.0}, 300.0},
        {"300 px screen: the floor", 2000, 60, {false, std::nullopt, 300.0}, 240.0},
        {"no screen: 784 base", 2000, 84, {}, 700.0},
        {"demo without a height", 5000, 60, {true, std::nullopt, 800.0}, 4000.0},
        {"demo at 700", 2000, 100, {true, 700.0, 1200.0}, 484.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(welcomeUpperHeight(c.upper, c.bottom, c.screen), c.height) << c.name;
}

TEST(PairingStateModel, CountdownTextsOnAVirtualClock) {
    const std::uint64_t s = 1'000'000'000;
    // Well above zero, because the last row subtracts 3 s from an unsigned time.
    const std::uint64_t now = 500 * s;
    struct Case {
        std::optional<std::uint64_t> hideAt;
        std::optional<CountdownLine> line;
    };
    // The seconds are rounded up to the next multiple of five: 15.4 s reads 20 and 0.2 s reads 5.
    // The flag turns on at 15 s, not at 15.4 s. A time already past reads 0 and must not wrap
    // round to a huge number, and without a hide time there is no line.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {now + 60 * s, CountdownLine{"あと 60 秒で隠れます", false}},
        {now + 15 * s + 400'000'000, CountdownLine{"あと 20 秒で隠れます", false}},
        {now + 15 * s, CountdownLine{"あと 15 秒で隠れます", true}},
        {now + 200'000'000, CountdownLine{"あと 5 秒で隠れます", true}},
        {now, CountdownLine{"あと 0 秒で隠れます", true}},
        {now - 3 * s, CountdownLine{"あと 0 秒で隠れます", true}},
    };
    for (const auto& c : cases) EXPECT_EQ(countdownLine(c.hideAt, now), c.line);
}

TEST(PairingStateModel, ProgressContentAndNames) {
    PaneRig rig(false);
    rig.with(&ModelState::deviceNicknames, std::map<std::string, std::string>{{"other", "居間"}});
    // Held by reference on purpose: the later changes made through the rig are seen here without
    // fetching the state again.
    const auto& state = rig.state();

    const auto connected = progressContent(state, PairingProgress::connected("A"), 13);
    EXPECT_EQ(connected.text, "つながりました");
    EXPECT_EQ(connected.textSize, 15);
    EXPECT_EQ(connected.symbol, "checkmark.circle.fill");

    // Busy names the phone that really holds the display, its nickname first; else the
    // progress's own name. Outside names never add phrase marks.
    const auto busy = PairingProgress::busy("New", "Old|Phone");
    // The bars mark where the text may break. The one inside the phone's name comes out with a
    // backslash before it, so it stays part of the name.
    EXPECT_EQ(progressContent(state, busy, 14).text,
              "いまは|「Old\\|Phone」に|表示しています。|新しい iPhone は、|この接続を|切ると|"
              "つながります。");
    // The id matches the nickname set at the top, so 居間 is expected rather than the peer's own
    // name or the one carried by the progress. A phone that is still preparing already counts as
    // holding the display.
    rig.with(&ModelState::phase, ModelState::Phase::preparing(peerNamed("Mac の隣", "other")));
    const auto held = progressContent(state, busy, 14);
    EXPECT_NE(held.text.find("「居間」"), std::string::npos);
    EXPECT_EQ(held.action, ProgressContent::Action::disconnect);
    EXPECT_EQ(held.actionWidth, 240);

    // Stalled: the blockers replace the long advice only when something is known to block.
    rig.with(&ModelState::phase, ModelState::Phase::listening());
    const auto stalled = progressContent(state, PairingProgress::stalled("A"), 13);
    EXPECT_FALSE(stalled.blockers);
    EXPECT_EQ(stalled.action, ProgressContent::Action::showQRAgain);
    // The local-network flag has no notice here to show in their place.
    rig.with(&ModelState::localNetworkDenied, true);
    EXPECT_FALSE(progressContent(state, PairingProgress::stalled("A"), 13).blockers);
    // The blocking firewall is set together with accepting, as in the hero rows, where it counts
    // for nothing without it.
    rig.with(&ModelState::accepting, true)
        .with(&ModelState::firewall, FirewallState{true, std::nullopt, true});
    const auto blocked = progressContent(state, PairingProgress::stalled("A"), 13);
    EXPECT_TRUE(blocked.blockers);
    EXPECT_EQ(blocked.text, "iPhone が|つながりません。");

    EXPECT_EQ(hiddenQRSymbolSize(212), 30);
    EXPECT_EQ(hiddenQRSymbolSize(396), 44);
}

TEST(PairingStateModel, BusyNotesAndAnnouncement) {
    PaneRig rig(false);
    EXPECT_TRUE(pairingBusyNotes(rig.state(), false).empty());
    // Without an id there is no nickname to find, and the note is still expected to call the phone
    // iPhone.
    rig.with(&ModelState::phase, ModelState::Phase::streaming(peerNamed("", std::nullopt)));
    const auto notes = pairingBusyNotes(rig.state(), true);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("「iPhone」"), std::string::npos);

    auto screens = rig.state().pairingScreens;
    (void)screens.open("menu");
    // The copy keeps the menu open when the window is opened below, so the second half of the test
    // has both open at once.
    rig.with(&ModelState::pairingScreens, screens);
    EXPECT_TRUE(announcesHiddenQR(rig.state(), true));
    (void)screens.open("window");
    rig.with(&ModelState::pairingScreens, screens);
    // With both open, the two calls must give opposite answers, so the hidden code is announced
    // once and not twice. While the menu was the only one open, this same call gave true.
    EXPECT_FALSE(announcesHiddenQR(rig.state(), true));
    EXPECT_TRUE(announcesHiddenQR(rig.state(), false));
}

// Counts the close requests instead of closing a window. The rig comes before the closer because
// the closer is built from its model.
struct AutoCloseRig {
    PaneRig rig;
    int done = 0;
    WelcomeAutoClose close{rig.model, [this] { ++done; }};

    explicit AutoCloseRig(bool demo = false) : rig(demo) {
        // The login suggestion would keep the window open, so it is dismissed from the start; the
        // test that needs it turns it back on.
        rig.with(&ModelState::loginSuggestionDismissed, true);
    }
    void stream(bool on) {
        rig.with(&ModelState::phase,
                 on ? ModelState::Phase::streaming(peerNamed("iPhone", std::nullopt))
                    : ModelState::Phase::listening());
    }
    void advance(double seconds) { rig.main->advance(static_cast<std::uint64_t>(seconds * 1e9)); }
};

TEST(WelcomeAutoClose, ClosesAfterTheFirstConnectionOnlyWhileShown) {
    AutoCloseRig r;
    // The window has to be shown before the phone connects, since the wait starts from a
    // connection that happens in front of the user.
    r.close.windowShown();
    r.stream(true);
    r.advance(1.4);
    EXPECT_EQ(r.done, 0);
    // The two steps put the limit between 1.4 s and 1.6 s without fixing the exact moment.
    r.advance(0.2);
    EXPECT_EQ(r.done, 1);

    // Already streaming when shown: stays open.
    AutoCloseRig running;
    running.stream(true);
    running.close.windowShown();
    running.advance(5);
    EXPECT_EQ(running.done, 0);

    // A demo and the login suggestion keep it open.
    AutoCloseRig demo(true);
    demo.close.windowShown();
    demo.stream(true);
    demo.advance(5);
    EXPECT_EQ(demo.done, 0);
    AutoCloseRig suggestion;
    // Undoes what the rig's constructor set, so that the suggestion alone holds the window open.
    suggestion.rig.with(&ModelState::loginSuggestionDismissed, false);
    suggestion.close.windowShown();
    suggestion.stream(true);
    suggestion.advance(5);
    EXPECT_EQ(suggestion.done, 0);
}

// Closed by hand during the wait and opened again at once: the earlier wait must not close it.
TEST(WelcomeAutoClose, ReopenedWithinTheWaitStaysOpen) {
    AutoCloseRig r;
    r.close.windowShown();
    r.stream(true);
    r.advance(0.5);
    r.close.windowHidden();
    // The phone is streaming already at this second showing, so no new wait may start, and hiding
    // must have ended the first one, which had run for 0.5 s.
    r.close.windowShown();
    r.advance(3);
    EXPECT_EQ(r.done, 0);
    // Tells a wait that was dropped from one that merely has not ended yet.
    EXPECT_FALSE(r.close.waiting());
}

TEST(PairingAutoClose, TheWindowClosesOnceThePhoneStaysConnected) {
    PaneRig rig(false);
    int closed = 0;
    panes::PairingAutoClose close(rig.model, [&] { ++closed; });
    rig.with(&ModelState::pairingWatch, std::optional(watchOf(PairingProgress::connected("A"))));
    // 999 ms is just short of the second the phone must stay connected; the next step reaches 1001
    // ms.
    rig.main->advance(999'000'000);
    EXPECT_EQ(closed, 0);
    rig.main->advance(2'000'000);
    EXPECT_EQ(closed, 1);
    // Another phone's watch within the second: stays open.
    rig.with(&ModelState::pairingWatch, std::optional<PairingWatch>{});
    // The watch was emptied first, so this connected phone arrives as a new one and starts a wait
    // again.
    rig.with(&ModelState::pairingWatch, std::optional(watchOf(PairingProgress::connected("A"))));
    auto other = watchOf(PairingProgress::registered("B"));
    other.deviceID = "phone-2";
    // Replaces the first watch before the clock moves. The 2 s that follow outlast the wait, so
    // the count stays at 1 only if the change of phone ended it.
    rig.with(&ModelState::pairingWatch, std::optional(other));
    rig.main->advance(2'000'000'000);
    EXPECT_EQ(closed, 1);
}

TEST(InstallQRModel, OnlyTheSitesDownloadPage) {
    const auto address = installPageAddress({"ja"});
    // Stops the test here if there is no address, because the next line dereferences it.
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->ends_with("/download/#iphone")) << *address;
    const auto code = installQRCode({"ja"}, 128);
    ASSERT_TRUE(code);
    // Whole pixels per module, at most twice the points.
    EXPECT_EQ(code->scale, PairingQRImage::scaleFor(128, code->modules));
    EXPECT_LE(code->side, 256);
}

}  // namespace
}  // namespace duvela::windows
