/*
 * Checks which state the pairing pane shows, the texts it builds and when it closes by itself. The
 * state is chosen from model fields plus facts passed in by the caller, and the first matching
 * condition wins, so the table of cases is ordered by priority. Closing is tested on the rig's
 * manual queue, where time moves only when the test advances it, which makes the one-second limit
 * exact.
 */
#include <gtest/gtest.h>

#include "Duvela/Panes/Core/PairingPaneModel.h"
#include "tests/Duvela/Panes/PaneFixtures.h"

namespace duvela::panes {
namespace {

using testing::PaneRig;
using S = PairingQRState;

// The same progress with another id is a different watch, which the auto-close test uses to change
// the phone within the second.
PairingWatch connectedWatch(const std::string& id) {
    PairingWatch watch;
    watch.deviceID = id;
    watch.progress = PairingProgress::connected("iPhone");
    return watch;
}

// Each row holds everything the rows after it need, and breaks the condition of the rows before.
TEST(PairingPane, EightStatesInTheirOrder) {
    struct Case {
        bool accepting, pending, address, watch, expired;
        PairingFacts facts;
        bool unavailable;
        S state;
    };
    const PairingFacts all{true, true, true, false};
    // In the second row `accepting` is false and `pending` true: a pending start is enough to get
    // past acceptingOff, but the large button follows `accepting` alone and stays away.
    const std::vector<Case> cases = {
        {false, false, true, true, true, all, true, S::acceptingOff},
        {false, true, false, true, true, all, true, S::noAddress},
        {true, false, true, true, true, all, true, S::progress},
        {true, false, true, false, true, all, true, S::expired},
        {true, false, true, false, false, all, true, S::qrShown},
        {true, false, true, false, false, {false, true, true, false}, true, S::qrHidden},
        {true, false, true, false, false, {true, false, true, false}, true, S::qrHidden},
        {true, false, true, false, false, {true, false, false, false}, true, S::unavailable},
        {true, false, true, false, false, {false, false, false, false}, false, S::preparing},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // An ordinary run's model, whose fields are all set below, so no demo scene supplies a
        // value of its own.
        PaneRig rig(false);
        PairingScreens screens;
        screens.expired = c.expired;
        rig.with(&ModelState::accepting, c.accepting)
            .with(&ModelState::acceptStartPending, c.pending)
            .with(&ModelState::addresses, c.address ? std::vector<LocalAddress>{LocalAddress{}}
                                                    : std::vector<LocalAddress>{})
            .with(&ModelState::pairingWatch,
                  c.watch ? std::optional<PairingWatch>(connectedWatch("x")) : std::nullopt)
            .with(&ModelState::pairingScreens, screens)
            .with(&ModelState::pairingUnavailable, c.unavailable);
        const auto pane = PairingPaneModel::of(*rig.model, c.facts);
        EXPECT_EQ(pane.state, c.state) << "row " << i;
        EXPECT_EQ(pane.showsLargeButton, c.accepting) << "row " << i;
    }
}

TEST(PairingPane, TextsNameTheComputerOnly) {
    PaneRig rig;
    rig.with(&ModelState::computerName, std::string("Studio"));
    // With a wired connection only, step two speaks of the same network; the default facts name
    // Wi-Fi instead.
    auto pane = PairingPaneModel::of(*rig.model, {.wiredOnly = true});
    EXPECT_EQ(pane.stepTwo, "この QR を|写します|（同じ|ネットワークで）。");
    EXPECT_EQ(pane.macName, "「Studio」");
    EXPECT_EQ(pane.qrAccessibilityLabel, "「Studio」を登録する QR コード");
    EXPECT_EQ(PairingPaneModel::of(*rig.model, {}).stepTwo,
              "この QR を|写します|（同じ Wi-Fi で）。");
}

TEST(PairingPane, ClosesOneSecondAfterTheWatchedPhoneConnects) {
    struct Case {
        bool demo;
        bool changesWithinTheSecond;
        bool closed;
    };
    for (const auto& c :
         std::vector<Case>{{false, false, true}, {false, true, false}, {true, false, false}}) {
        PaneRig rig(c.demo);
        rig.with(&ModelState::showPairing, true);
        // Created before the watch connects, so that it sees the change, and kept alive through
        // both advances below.
        PairingAutoClose close(rig.model);
        rig.with(&ModelState::pairingWatch, std::optional<PairingWatch>(connectedWatch("a")));
        // Times are in nanoseconds: 0.999 s keeps the pane open, and the further 0.001 s reaches
        // one second exactly.
        rig.main->advance(999'000'000);
        EXPECT_TRUE(rig.state().showPairing);
        // Another phone's watch makes the first phone's second void, so the pane is still open
        // when that second ends. In a demo it stays open without such a change, which keeps the
        // scene on view.
        if (c.changesWithinTheSecond)
            rig.with(&ModelState::pairingWatch, std::optional<PairingWatch>(connectedWatch("b")));
        rig.main->advance(1'000'000);
        EXPECT_EQ(rig.state().showPairing, !c.closed);
    }
}

}  // namespace
}  // namespace duvela::panes
