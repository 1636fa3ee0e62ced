/*
 * Checks the state behind the pairing screens: which of them are open, whether the code is shown
 * and until when, and whether pairing has expired. Each change returns the effects the caller has
 * to carry out, such as starting or stopping the server, so the tests need neither a server nor a
 * timer and pass the time in themselves. A generation number ties a delayed hide or token refresh
 * to the reveal it was meant for.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/PairingScreens.h"

namespace duvela {
namespace {
namespace pairing_screens_tests {

using Effects = PairingScreens::Effects;
// Instants and durations are whole nanoseconds.
constexpr std::uint64_t second = 1'000'000'000;

const Effects none{};
// Fields left out keep their defaults, so comparing with these constants also catches an effect
// that should not be there.
const Effects start{.startServer = true};
const Effects stopAndClear{.stopServer = true, .clearProgress = true};
const Effects stopClearHidden{.stopServer = true, .clearProgress = true, .qrHidden = true};

TEST(PairingScreensTest, TheLastScreenToCloseStopsTheServer) {
    PairingScreens screens;
    screens.autoRetried = true;
    EXPECT_EQ(screens.open("window"), start);
    EXPECT_FALSE(screens.autoRetried);  // reset by the first screen only
    screens.autoRetried = true;
    EXPECT_EQ(screens.open("pane"), start);
    // Opening the same screen twice asks for the server again but adds no second viewer, so a
    // single close is enough for it.
    EXPECT_EQ(screens.open("pane"), start);
    EXPECT_TRUE(screens.autoRetried);
    EXPECT_EQ(screens.viewers.size(), 2u);

    const auto generation = screens.reveal(10 * second, 60 * second);
    // While other screens are open, closing one that is not among them changes nothing.
    EXPECT_EQ(screens.close("unknown"), none);
    EXPECT_EQ(screens.close("pane"), none);
    EXPECT_TRUE(screens.qrShown);
    EXPECT_EQ(screens.close("window"), stopClearHidden);
    EXPECT_FALSE(screens.qrShown);
    EXPECT_EQ(screens.hideAt, std::nullopt);
    EXPECT_EQ(screens.revealGeneration, generation + 1);

    // Closing while nothing is open still stops, and still moves the generation on.
    EXPECT_EQ(screens.close("window"), stopAndClear);
    EXPECT_EQ(screens.revealGeneration, generation + 2);

    screens.open("a");
    screens.open("b");
    screens.expire(false);
    // No code was shown, so nothing is reported as hidden; the expiry is cleared along with the
    // viewers.
    EXPECT_EQ(screens.closeAll(), stopAndClear);
    EXPECT_TRUE(screens.viewers.empty());
    EXPECT_FALSE(screens.expired);
}

TEST(PairingScreensTest, RevealedCodeHidesAtItsInstantForItsGenerationOnly) {
    PairingScreens screens;
    screens.open("window");
    const std::uint64_t t = 1000 * second;
    const auto g = screens.reveal(t, 60 * second);
    EXPECT_FALSE(screens.canRefreshToken(g, false, false));  // shown
    // Shown at 1000 s for 60 s: still up at 1059 s, hidden at exactly 1060 s, and at 1061 s there
    // is nothing left to hide.
    EXPECT_FALSE(screens.hideIfDue(g, t + 59 * second));
    EXPECT_TRUE(screens.hideIfDue(g, t + 60 * second));
    EXPECT_FALSE(screens.hideIfDue(g, t + 61 * second));
    // Hiding on time keeps the generation, so the refresh meant for this reveal may still go
    // ahead.
    EXPECT_EQ(screens.revealGeneration, g);
    EXPECT_TRUE(screens.canRefreshToken(g, false, false));
    EXPECT_FALSE(screens.canRefreshToken(g, true, false));
    EXPECT_FALSE(screens.canRefreshToken(g, false, true));
    EXPECT_FALSE(screens.canRefreshToken(g - 1, false, false));

    const auto h = screens.reveal(t, 60 * second);
    EXPECT_TRUE(screens.hide());
    EXPECT_FALSE(screens.hide());
    // Two hides and a reveal have moved the generation on by three, although the second hide found
    // nothing to hide.
    EXPECT_EQ(screens.reveal(t, 60 * second), h + 3);
    // The timer of an earlier reveal is ignored however late it fires, so it cannot hide the newer
    // code.
    EXPECT_FALSE(screens.hideIfDue(h, t + 3600 * second));
    EXPECT_TRUE(screens.qrShown);

    screens.closeAll();
    EXPECT_FALSE(screens.canRefreshToken(screens.revealGeneration, false, false));  // no screen
}

TEST(PairingScreensTest, ExpiryStopsTheServerOnceAndRenewStartsItAgain) {
    PairingScreens screens;
    // With no screen open, expire(false) does nothing, while expire(true) goes ahead all the same.
    EXPECT_EQ(screens.expire(false), std::nullopt);
    EXPECT_FALSE(screens.expired);
    EXPECT_EQ(screens.expire(true), (Effects{.stopServer = true}));
    EXPECT_TRUE(screens.expired);
    EXPECT_EQ(screens.expire(true), std::nullopt);

    EXPECT_EQ(screens.renew(), (Effects{.startServer = true, .clearProgress = true}));
    EXPECT_FALSE(screens.expired);

    screens.open("window");
    const auto g = screens.reveal(0, 60 * second);
    // An open screen is enough for expire(false) to act. The shown code goes with it, and the
    // generation moves on.
    EXPECT_EQ(screens.expire(false), (Effects{.stopServer = true, .qrHidden = true}));
    EXPECT_FALSE(screens.qrShown);
    EXPECT_EQ(screens.revealGeneration, g + 1);
    EXPECT_EQ(screens.viewers.size(), 1u);  // the screens stay open
}

}  // namespace pairing_screens_tests
}  // namespace
}  // namespace duvela
