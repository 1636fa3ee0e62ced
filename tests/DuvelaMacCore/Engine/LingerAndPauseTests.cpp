/*
 * Checks the engine's small decision rules as tables of inputs and expected results, with no
 * engine, queue or clock. A close reason is sorted into a kind of leave; the leave, the state of
 * the chain and the pause reasons then decide whether to linger, hold or tear down. The pause
 * reasons also reduce to the single one the phone is shown. The last tests cover the option
 * defaults and their validation, which shares its linger limits with the linger rules.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/EngineOptions.h"
#include "DuvelaMacCore/Engine/LingerRules.h"
#include "DuvelaMacCore/Engine/PauseReasons.h"
#include "DuvelaMacCore/Engine/ReceiverLeave.h"

namespace duvela {
namespace {

TEST(ReceiverLeave, CloseReasonsMapExactly) {
    using L = ReceiverLeave;
    // Matching is case-sensitive, so "Bye" is not "bye". Silence and control_error may carry a
    // detail after them, but the text must start with the word: "no silence 3.4s" falls to other.
    // An unknown or empty reason is other too, and not a lost connection.
    const std::vector<std::pair<std::string, L>> cases = {
        {"bye", L::closedOnPhone},
        {"Bye", L::other},
        {"receiver_user", L::receiverUser},
        {"control_closed", L::lostConnection},
        {"control_failed", L::lostConnection},
        {"control_cancelled", L::lostConnection},
        {"video_path_timeout", L::lostConnection},
        {"silence 3.4s", L::lostConnection},
        {"silence", L::lostConnection},
        {"no silence 3.4s", L::other},
        {"control_error: reset by peer", L::lostConnection},
        {"control_error", L::lostConnection},
        {"user_disconnect", L::other},
        {"device_removed", L::other},
        {"control_not_psk", L::other},
        {"control_send_error", L::other},
        {"", L::other},
    };
    for (const auto& [reason, leave] : cases)
        EXPECT_EQ(receiverLeaveForReason(reason), leave) << reason;
    EXPECT_EQ(json::enumName(L::closedOnPhone), "closedOnPhone");
}

TEST(LingerRules, WhatBecomesOfTheChainWhenThePhoneLeaves) {
    using A = LingerRules::LeaveAction;
    struct Case {
        const char* reason;
        bool chain, preparing, failed;
        A action;
    };
    // The order of precedence shows in the rows. A user's own disconnect tears down whatever the
    // state; otherwise an existing chain lingers, even with preparing and failed set. Without a
    // chain, a build in progress is awaited, a failure is kept, and with none of these the engine
    // listens.
    const std::vector<Case> cases = {
        {"user_disconnect", true, false, false, A::tearDownNow},
        {"receiver_user", false, true, false, A::tearDownNow},
        {"control_closed", true, false, false, A::linger},
        {"bye", true, true, true, A::linger},
        {"device_removed", true, false, false, A::linger},
        {"control_closed", false, true, false, A::awaitBuild},
        {"control_closed", false, false, false, A::listen},
        {"control_closed", false, false, true, A::keepFailure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LingerRules::afterLeave(c.reason, c.chain, c.preparing, c.failed), c.action)
            << c.reason << c.chain << c.preparing << c.failed;
}

TEST(LingerRules, SleepHoldsTheCountdownAndWakeRestartsIt) {
    using H = LingerRules::HoldChange;
    const PauseReasons::Set asleep = {"screensSleep"};
    // Paired with macUser to show that one holding reason is enough, whatever stands beside it.
    const PauseReasons::Set blank = {"captureBlank", "macUser"};
    const PauseReasons::Set user = {"macUser"};
    const PauseReasons::Set none;
    struct Case {
        const char* name;
        bool lingering, present, chain;
        PauseReasons::Set reasons;
        bool running;
        H change;
    };
    // A change needs a linger, no phone and a chain. Then a holding reason stops a running
    // countdown, and the lack of one restarts a stopped countdown; when the two already agree,
    // nothing changes. The last three rows each break one condition in a state that would
    // otherwise hold or restart.
    const std::vector<Case> cases = {
        {"screens sleep during a countdown", true, false, true, asleep, true, H::holdCountdown},
        {"blank capture during a countdown", true, false, true, blank, true, H::holdCountdown},
        {"still asleep, no countdown", true, false, true, asleep, false, H::none},
        {"awake again, no countdown", true, false, true, none, false, H::restartCountdown},
        {"a user pause does not hold", true, false, true, user, true, H::none},
        {"user pause while held", true, false, true, user, false, H::restartCountdown},
        {"not lingering", false, false, true, asleep, true, H::none},
        {"a phone is present", true, true, true, asleep, true, H::none},
        {"no chain", true, false, false, none, false, H::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LingerRules::holdChange(c.lingering, c.present, c.chain, c.reasons, c.running),
                  c.change)
            << c.name;
}

TEST(LingerRules, LingerTimeIsValidatedWhereItIsSet) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Finite values are clamped to 0 through 86400 s, one day. Values that are not finite become
    // the default of 30, and that check comes before the clamp: -inf gives 30, while -5 gives 0.
    const std::vector<std::pair<double, double>> cases = {
        {30.0, 30.0}, {0.0, 0.0},  {-5.0, 0.0},  {90000.0, 86400.0},
        {nan, 30.0},  {inf, 30.0}, {-inf, 30.0}, {86400.0, 86400.0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LingerRules::validSeconds(in), out) << in;
}

TEST(PauseReasons, ThePhoneIsShownOneReasonByPrecedence) {
    struct Case {
        PauseReasons::Set reasons;
        PauseReasons::State shown;
    };
    // Sleep and session reasons come before captureBlank and macUser, whatever the order in the
    // set. encoderStopped is shown as captureStopped. Unknown reasons rank below the known ones
    // and go by alphabet among themselves, so "alpha" wins over "zeta" but "zeta" loses to
    // macUser.
    const std::vector<Case> cases = {
        {{}, {false, ""}},
        {{"macUser", "screensSleep"}, {true, "screensSleep"}},
        {{"encoderStopped"}, {true, "captureStopped"}},
        {{"encoderStopped", "captureStopped"}, {true, "captureStopped"}},
        {{"macUser", "captureBlank", "sessionInactive"}, {true, "sessionInactive"}},
        {{"zeta", "alpha"}, {true, "alpha"}},
        {{"zeta", "macUser"}, {true, "macUser"}},
    };
    for (const auto& c : cases) {
        const auto state = PauseReasons::shown(c.reasons);
        EXPECT_EQ(state, c.shown) << c.shown.reason;
    }
    EXPECT_TRUE(PauseReasons::macAsleep({"sessionInactive"}));
    EXPECT_TRUE(PauseReasons::macAsleep({"systemSleep", "macUser"}));
    // A blank capture is not sleep, yet it holds the linger two lines below: the holding reasons
    // reach further than the sleep reasons.
    EXPECT_FALSE(PauseReasons::macAsleep({"captureBlank", "macUser"}));
    EXPECT_TRUE(PauseReasons::holdsLinger({"captureBlank"}));
    EXPECT_FALSE(PauseReasons::holdsLinger({"captureStopped", "encoderStopped", "macUser"}));
}

TEST(EngineOptions, DefaultsAreSafe) {
    const EngineOptions options;
    EXPECT_TRUE(options.localNetworkOnly);
    EXPECT_FALSE(options.allowUnverifiedReceivers);
    EXPECT_EQ(options.fps, 60);
    EXPECT_EQ(options.datagramSize, 1200);
    EXPECT_EQ(options.initialPreset, (ResolutionPreset{1068, 751}));
    EXPECT_EQ(options.lingerS, 30.0);
    EXPECT_EQ(options.displayName, "Duvela");
    // The defaults have to pass their own validation, so a changed default that breaks a rule
    // shows up here.
    ASSERT_TRUE(options.validated().has_value());
}

TEST(EngineOptions, ValidationNamesTheFirstUnusableFieldAndFixesTheLingerTime) {
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas in the table convert to because they capture
        // nothing. An empty `invalid` means the options must pass.
        void (*change)(EngineOptions&);
        std::optional<std::string> invalid;
    };
    // Each row changes one field of fresh defaults, so the field named in the error can only be
    // that one. The datagram rows sit on the lower edge: 44 bytes are just the header and fail, 45
    // leave one byte for data and pass.
    const std::vector<Case> cases = {
        {"fps 0", [](EngineOptions& o) { o.fps = 0; }, "fps"},
        {"fps 120", [](EngineOptions& o) { o.fps = 120; }, std::nullopt},
        {"datagram of a bare header", [](EngineOptions& o) { o.datagramSize = 44; },
         "datagramSize"},
        {"datagram above 1200", [](EngineOptions& o) { o.datagramSize = 1500; }, "datagramSize"},
        {"smallest datagram", [](EngineOptions& o) { o.datagramSize = 45; }, std::nullopt},
        {"no frames in flight", [](EngineOptions& o) { o.maxInFlight = 0; }, "maxInFlight"},
        {"empty preset",
         [](EngineOptions& o) {
             o.initialPreset = {0, 751};
         },
         "initialPreset"},
        {"refresh NaN",
         [](EngineOptions& o) { o.displayRefresh = std::numeric_limits<double>::quiet_NaN(); },
         "displayRefresh"},
        {"refresh 0", [](EngineOptions& o) { o.displayRefresh = 0; }, "displayRefresh"},
    };
    for (const auto& c : cases) {
        EngineOptions options;
        c.change(options);
        const auto result = options.validated();
        if (c.invalid) {
            // Stops the test here, as error() must not be read from a result that holds a value.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().field, *c.invalid) << c.name;
        } else {
            EXPECT_TRUE(result.has_value()) << c.name;
        }
    }
    // A bad linger time is corrected and not refused: infinity becomes 30 s, and 1e9 is cut to the
    // longest time allowed.
    EngineOptions endless;
    endless.lingerS = std::numeric_limits<double>::infinity();
    EXPECT_EQ(endless.validated()->lingerS, 30.0);
    endless.lingerS = 1e9;
    EXPECT_EQ(endless.validated()->lingerS, LingerRules::longestSeconds);
}

}  // namespace
}  // namespace duvela
