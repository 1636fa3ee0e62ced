/*
 * Checks the rules that decide when to start, reapply, notify, update, relaunch and quit, along
 * with a few display calculations. Times and facts are passed in as arguments, with a fixed
 * instant standing for now, so results do not depend on the real clock or on a running app.
 * Stateless rules are called directly, many of them from tables that change one fact at a time.
 * UpdateRecheck, PointerAccessWatch and the relaunch Gate keep state, so in their tests the order
 * of calls matters and each expectation builds on the calls before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Duvela/Model/Policies/AcceptStartPolicy.h"
#include "Duvela/Model/Policies/HeightPolicies.h"
#include "Duvela/Model/Policies/LeaveAdvice.h"
#include "Duvela/Model/Policies/ListenerSettings.h"
#include "Duvela/Model/Policies/MacAttention.h"
#include "Duvela/Model/Policies/NewDeviceNotice.h"
#include "Duvela/Model/Policies/PointerAccessWatch.h"
#include "Duvela/Model/Policies/QRRevealCountdown.h"
#include "Duvela/Model/Policies/RelaunchRecovery.h"
#include "Duvela/Model/Policies/UpdatePolicies.h"
#include "Duvela/Model/Policies/UpdateRecheck.h"

namespace duvela {
namespace {

using Date = std::chrono::system_clock::time_point;
using Phase = ListenerSettings::Phase;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Date t0 = Date(seconds(1'790'000'000));

// Fractional seconds are cut to the clock's own tick, so offsets such as 0.1 may be off by less
// than one tick.
Date at(double s) {
    return t0 + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(s));
}

// Only the route varies between the peers built here; the other fields are fixed.
ReceiverPeer peerOn(ConnectionRoute route) {
    return ReceiverPeer("iPhone", "iPhone18,1", "27.2", "-", std::nullopt, route);
}

TEST(AcceptStartPolicy, DecidesFromTheLastStop) {
    using D = AcceptStartPolicy::Decision;
    // Rows are filled by position, so a reordered field changes the meaning of the whole table.
    struct Case {
        bool stopping;
        std::optional<double> stopAgo;  // seconds before now; negative is in the future
        D expected;
    };
    // A stop in progress wins over any time. Otherwise 0.3 seconds must have passed since the last
    // stop, and 0.2995 already counts as enough because the rest is too short to wait for. A stop
    // dated in the future does not cause a wait.
    const Case cases[] = {
        {true, 0.1, D::afterStop()},     {true, std::nullopt, D::afterStop()},
        {false, std::nullopt, D::now()}, {false, 0.3, D::now()},
        {false, 0.2995, D::now()},       {false, -1.0, D::now()},
        {false, 10.0, D::now()},
    };
    for (const auto& c : cases) {
        // The sign is flipped because the table counts backwards: 0.3 becomes at(-0.3), and -1.0
        // becomes one second after now.
        const auto last = c.stopAgo ? std::optional(at(-*c.stopAgo)) : std::nullopt;
        EXPECT_EQ(AcceptStartPolicy::decide(c.stopping, last, t0), c.expected)
            << c.stopping << " " << c.stopAgo.value_or(-99);
    }
    // A stop 0.1 seconds ago leaves 0.3 - 0.1 = 0.2 seconds to wait. The comparison needs a
    // tolerance because neither the instant nor the subtraction is exact in floating point.
    const auto soon = AcceptStartPolicy::decide(false, at(-0.1), t0);
    ASSERT_EQ(soon.kind, D::Kind::after);
    EXPECT_NEAR(soon.seconds, 0.2, 1e-6);
    const auto justNow = AcceptStartPolicy::decide(false, t0, t0);
    EXPECT_EQ(justNow, D::after(0.3));
}

TEST(AcceptStartPolicy, DecisionEquality) {
    using D = AcceptStartPolicy::Decision;
    EXPECT_EQ(D::after(0.2), D::after(0.2));
    EXPECT_NE(D::after(0.2), D::now());
    EXPECT_NE(D::now(), D::afterStop());
    // Equality compares the seconds as plain floating point, so a decision holding NaN differs
    // even from one built the same way.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(D::after(nan), D::after(nan));
}

TEST(ListenerSettings, RulesOverPhasesAndRoutes) {
    EXPECT_FALSE(ListenerSettings::wantsDirectConnect(true, false));
    EXPECT_TRUE(ListenerSettings::wantsDirectConnect(true, true));
    // With nothing applied yet there is nothing to reapply, whichever value is wanted. The last
    // line has a real difference, true against false, and is held back by its third argument
    // alone.
    EXPECT_FALSE(ListenerSettings::needsReapply(true, std::nullopt, true));
    EXPECT_FALSE(ListenerSettings::needsReapply(false, std::nullopt, true));
    EXPECT_FALSE(ListenerSettings::needsReapply(true, false, false));

    const Phase streamingDirect = Phase::streaming(peerOn(ConnectionRoute::direct));
    const Phase streamingWiFi = Phase::streaming(peerOn(ConnectionRoute::wifi));
    const Phase lingering = Phase::lingering(t0);
    // The desired and applied values are kept apart from the switch and its value at the last
    // apply, because the first pair can differ without the user having touched the switch.
    struct Case {
        bool desired;
        std::optional<bool> applied;
        Phase phase;
        bool pairingOpen;
        bool setting;
        std::optional<bool> appliedSetting;
        bool canApplyNow;
    };
    // Turning off is refused while the stream itself uses the direct route but allowed over Wi-Fi.
    // Open pairing blocks a change that lingering would otherwise allow. An unknown earlier switch
    // value counts as moved, and the last row has nothing to apply because desired already equals
    // applied.
    const Case cases[] = {
        // Streaming on the direct route: turning it on may apply, turning it off may not.
        {true, false, streamingDirect, false, true, false, true},
        {false, true, streamingDirect, false, false, true, false},
        {false, true, streamingWiFi, false, false, true, true},
        {false, true, Phase::preparing(peerOn(ConnectionRoute::direct)), false, false, true, false},
        {false, true, lingering, false, false, true, true},
        {true, false, lingering, false, true, false, true},
        // Idle phases belong to the automatic rule.
        {false, true, Phase::listening(), false, false, true, false},
        {false, true, Phase::stopped(), false, false, true, false},
        {false, true, Phase::failed(EngineFailure{}), false, false, true, false},
        {false, true, lingering, true, false, true, false},
        // The difference came only from the paired list: the switch did not move.
        {false, true, lingering, false, true, true, false},
        {false, true, lingering, false, false, std::nullopt, true},
        {true, true, lingering, false, false, true, false},
    };
    // The index is printed on failure since the rows have no name; it counts from 0.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ListenerSettings::canApplyNow(c.desired, c.applied, true, c.phase, c.pairingOpen,
                                                c.setting, c.appliedSetting),
                  c.canApplyNow)
            << "case " << i;
    }
    // This covers the idle phases that canApplyNow turned down above, so a change is picked up by
    // one rule or the other. Open pairing holds it back, and lingering does not count as idle.
    EXPECT_TRUE(ListenerSettings::applyWhenIdle(false, true, true, Phase::listening(), false));
    EXPECT_TRUE(
        ListenerSettings::applyWhenIdle(false, true, true, Phase::failed(EngineFailure{}), false));
    EXPECT_FALSE(ListenerSettings::applyWhenIdle(false, true, true, Phase::listening(), true));
    EXPECT_FALSE(ListenerSettings::applyWhenIdle(false, true, true, lingering, false));
    // The last two arguments are the switch now and at the last apply. Equal values mean the user
    // changed nothing, while a missing earlier value counts as a change.
    EXPECT_TRUE(ListenerSettings::userChangePending(false, true, true, false, true));
    EXPECT_FALSE(ListenerSettings::userChangePending(false, true, true, true, true));
    EXPECT_TRUE(ListenerSettings::userChangePending(false, true, true, true, std::nullopt));
}

TEST(LeaveAdvice, FollowsTheRouteThenTheAddresses) {
    using R = ConnectionRoute;
    // Tethering and direct have advice of their own even though the second argument is true. For
    // the other routes tried here that argument decides: true gives sameNetwork and false gives
    // sameWiFi.
    EXPECT_EQ(LeaveAdviceRule::choose(R::tethering, true), LeaveAdvice::hotspot);
    EXPECT_EQ(LeaveAdviceRule::choose(R::direct, true), LeaveAdvice::wifiOn);
    EXPECT_EQ(LeaveAdviceRule::choose(R::cable, true), LeaveAdvice::sameNetwork);
    EXPECT_EQ(LeaveAdviceRule::choose(std::nullopt, false), LeaveAdvice::sameWiFi);
    EXPECT_EQ(LeaveAdviceRule::choose(R::wifi, false), LeaveAdvice::sameWiFi);
}

TEST(NewDeviceNotice, AddingAndRemoving) {
    // The mark for a first device needs no earlier notice, a device number of 1 and a true last
    // argument. If one of these fails, the field is left unset instead of being false.
    const auto first = NewDeviceNotice::adding(std::nullopt, "iPhone", "A", t0, 1, true);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(first.firstDevice, true);
    EXPECT_FALSE(first.wantsAttention());
    EXPECT_EQ(NewDeviceNotice::adding(std::nullopt, "iPhone", "A", t0, 1, false).firstDevice,
              std::nullopt);
    EXPECT_EQ(NewDeviceNotice::adding(std::nullopt, "iPhone", "A", t0, 2, true).firstDevice,
              std::nullopt);

    // Adding to an existing notice takes the newest name and time, appends the id and raises the
    // count. The first-device mark is dropped, so the merged notice now asks for attention.
    const auto second = NewDeviceNotice::adding(first, "iPhone Duo", "B", at(5), 2, true);
    EXPECT_EQ(second.name, "iPhone Duo");
    EXPECT_EQ(second.at, at(5));
    EXPECT_EQ(second.count, 2);
    EXPECT_EQ(second.ids, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(second.firstDevice, std::nullopt);
    EXPECT_TRUE(second.wantsAttention());

    // An unknown id leaves the notice equal to what it was, while removing the last id leaves no
    // notice at all.
    EXPECT_EQ(second.removing("Z"), second);
    const auto withoutA = second.removing("A");
    ASSERT_TRUE(withoutA);
    EXPECT_EQ(withoutA->ids, std::vector<std::string>{"B"});
    EXPECT_EQ(withoutA->count, 1);
    EXPECT_EQ(withoutA->removing("B"), std::nullopt);

    // A notice whose count and ids disagree must still be handled. Both "A" entries go in one
    // call, and the count stays at 0 instead of turning negative.
    NewDeviceNotice twice = second;
    twice.ids = {"A", "B", "A"};
    twice.count = 0;
    const auto r = twice.removing("A");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ids, std::vector<std::string>{"B"});
    EXPECT_EQ(r->count, 0);
}

TEST(NewDeviceNotice, JSONRoundTripAndRejects) {
    // The time is written as seconds past 978,307,200 on the system clock, so this date comes out
    // as 100.0.
    NewDeviceNotice notice{"iPhone", Date(seconds(978'307'200 + 100)), 2, {"A", "B"}, true};
    const auto text = notice.encodeJSON();
    // The exact text is compared, which also pins the key order and the decimal in the time.
    EXPECT_EQ(text, R"({"name":"iPhone","at":100.0,"count":2,"ids":["A","B"],"firstDevice":true})");
    EXPECT_EQ(NewDeviceNotice::decodeJSON(text), notice);
    // An unset mark is written by leaving its key out, and decoding has to accept that form.
    notice.firstDevice.reset();
    EXPECT_EQ(notice.encodeJSON().find("firstDevice"), std::string::npos);
    EXPECT_EQ(NewDeviceNotice::decodeJSON(notice.encodeJSON()), notice);
    // Never stored as false: one read that way is written back without it.
    notice.firstDevice = false;
    EXPECT_EQ(notice.encodeJSON().find("firstDevice"), std::string::npos);
    // A whole number is accepted for the time here, although the encoder writes a fraction.
    const auto stored = NewDeviceNotice::decodeJSON(
        R"({"name":"x","at":1,"count":1,"ids":["A"],"firstDevice":false})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->firstDevice, std::nullopt);
    EXPECT_EQ(stored->encodeJSON().find("firstDevice"), std::string::npos);

    // One bad field rejects the whole notice; nothing is filled in with a default. The entries
    // cover empty text, a wrong top-level type, a missing key, wrong kinds, a fractional count, a
    // time beyond the clock's range and a count of 2^64 - 1, more than a signed 64-bit integer
    // holds.
    const char* bad[] = {
        "",
        "[]",
        R"({"name":"x","at":1,"count":1})",
        R"({"name":1,"at":1,"count":1,"ids":[]})",
        R"({"name":"x","at":"1","count":1,"ids":[]})",
        R"({"name":"x","at":1,"count":1.5,"ids":[]})",
        R"({"name":"x","at":1,"count":1,"ids":[1]})",
        R"({"name":"x","at":1e300,"count":1,"ids":[]})",
        R"({"name":"x","at":1,"count":18446744073709551615,"ids":[]})",
        R"({"name":"x","at":1,"count":1,"ids":[],"firstDevice":"yes"})",
    };
    for (const char* text : bad) EXPECT_EQ(NewDeviceNotice::decodeJSON(text), std::nullopt) << text;
}

TEST(MacAttention, Rule) {
    const auto firstOnly = NewDeviceNotice::adding(std::nullopt, "iPhone", "A", t0, 1, true);
    const auto later = NewDeviceNotice::adding(std::nullopt, "iPhone", "B", t0, 2, true);
    // Every check starts from default facts and changes only what it names, so a result can be
    // traced to that change.
    const auto attention = [](auto change) {
        MacAttention facts;
        change(facts);
        return facts.needsAttention();
    };
    EXPECT_FALSE(attention([](MacAttention&) {}));
    EXPECT_FALSE(attention([&](MacAttention& a) { a.newDevice = firstOnly; }));
    EXPECT_TRUE(attention([&](MacAttention& a) { a.newDevice = later; }));
    EXPECT_FALSE(attention([](MacAttention& a) { a.firewallBlocks = true; }));
    // Blocking by the firewall matters only while accepting, so both facts have to be set; the
    // line before sets one and gets no attention.
    EXPECT_TRUE(attention([](MacAttention& a) { a.accepting = a.firewallBlocks = true; }));
    EXPECT_TRUE(attention([](MacAttention& a) { a.localNetworkDenied = true; }));
    EXPECT_TRUE(attention([](MacAttention& a) { a.externalDisplayNotice = true; }));
    EXPECT_TRUE(attention([](MacAttention& a) { a.receiverBatteryCritical = true; }));
    EXPECT_TRUE(attention([](MacAttention& a) { a.pointerNoticePending = true; }));
    EXPECT_TRUE(attention([](MacAttention& a) { a.screenCaptureMissing = true; }));
    // Capture counts as missing only when both arguments are false; either one being true is
    // enough to clear it.
    EXPECT_TRUE(MacAttention::screenCaptureMissingFor(false, false));
    EXPECT_FALSE(MacAttention::screenCaptureMissingFor(false, true));
    EXPECT_FALSE(MacAttention::screenCaptureMissingFor(true, false));
}

TEST(UpdatePolicies, Table) {
    EXPECT_FALSE(ScheduledUpdatePolicy::keepsPending(true, false));
    EXPECT_TRUE(ScheduledUpdatePolicy::keepsPending(true, true));
    EXPECT_TRUE(ScheduledUpdatePolicy::keepsPending(false, false));
    EXPECT_TRUE(ScheduledUpdatePolicy::showsScheduledUpdate(false, true));
    EXPECT_FALSE(ScheduledUpdatePolicy::showsScheduledUpdate(false, false));

    using K = PhaseKind;
    // The two loops together split the phases: these three would be interrupted by a relaunch, the
    // next three would not.
    for (K k : {K::preparing, K::streaming, K::lingering})
        EXPECT_TRUE(UpdateRelaunchPolicy::wouldInterrupt(k));
    for (K k : {K::failed, K::stopped, K::listening})
        EXPECT_FALSE(UpdateRelaunchPolicy::wouldInterrupt(k));
    EXPECT_FALSE(UpdateRelaunchPolicy::shouldPostpone(true, true));
    EXPECT_TRUE(UpdateRelaunchPolicy::shouldPostpone(true, false));

    // This is the passing case, and the calls after it change one argument at a time. Note that
    // stopped blocks the install although a relaunch would not interrupt it, while failed allows
    // it.
    EXPECT_TRUE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::listening, false, false, false));
    EXPECT_TRUE(UpdateRelaunchPolicy::shouldInstallPostponed(true, K::failed, false, false, false));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::stopped, false, false, false));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::streaming, false, false, false));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::listening, true, false, false));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::listening, false, true, false));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(true, K::listening, false, false, true));
    EXPECT_FALSE(
        UpdateRelaunchPolicy::shouldInstallPostponed(false, K::listening, false, false, false));
    EXPECT_TRUE(UpdateRelaunchPolicy::mayInstallPostponedNow(true, false, false));
    EXPECT_FALSE(UpdateRelaunchPolicy::mayInstallPostponedNow(true, true, false));
    // Installing on quit needs the first argument true and the other two false; each following
    // line breaks one of these.
    EXPECT_TRUE(UpdateRelaunchPolicy::installsPostponedOnQuit(true, false, false));
    EXPECT_FALSE(UpdateRelaunchPolicy::installsPostponedOnQuit(false, false, false));
    EXPECT_FALSE(UpdateRelaunchPolicy::installsPostponedOnQuit(true, true, false));
    EXPECT_FALSE(UpdateRelaunchPolicy::installsPostponedOnQuit(true, false, true));

    // Only the middle call starts accepting: a true first or third argument is each enough to
    // prevent it.
    EXPECT_FALSE(WelcomeFinishPolicy::startsAccepting(true, true, false));
    EXPECT_TRUE(WelcomeFinishPolicy::startsAccepting(false, true, false));
    EXPECT_FALSE(WelcomeFinishPolicy::startsAccepting(false, true, true));
    EXPECT_TRUE(LoginItemPolicy::allowsChange(false, true));
    EXPECT_FALSE(LoginItemPolicy::allowsChange(true, true));
}

TEST(QRRevealCountdown, StepsOfFive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Time is rounded up to a step of five, so 59.2 shows 60 and 0.3 shows 5, and zero appears
    // only when time has run out. Negative and NaN input show 0, and huge input is capped so that
    // it fits the integer result.
    const std::pair<double, std::int64_t> cases[] = {
        {60, 60}, {59.2, 60}, {55, 55}, {0.3, 5},
        {0, 0},   {-1, 0},    {nan, 0}, {1e300, 1'000'000'000'000}};
    for (auto [remaining, shown] : cases)
        EXPECT_EQ(QRRevealCountdown::displaySeconds(remaining), shown) << remaining;
    // The limit is inclusive: exactly 15 still offers an extension.
    EXPECT_TRUE(QRRevealCountdown::offersExtension(15));
    EXPECT_FALSE(QRRevealCountdown::offersExtension(15.01));
    EXPECT_EQ(QRRevealCountdown::remaining(std::nullopt, 5), std::nullopt);
    // Both inputs are nanoseconds and the result is seconds: 2.5 billion less 1 billion gives 1.5.
    // A deadline already passed gives 0 and not a negative time.
    EXPECT_EQ(QRRevealCountdown::remaining(2'500'000'000, 1'000'000'000), 1.5);
    EXPECT_EQ(QRRevealCountdown::remaining(1, 1'000'000'000), 0.0);
}

TEST(HeightPolicies, MenuAndWelcome) {
    // A height of 1117 loses 40 and gives 1077. The same step would turn 300 into 260, so the
    // lower limit of 400 applies, as it does for NaN. An unknown height has its own default, and a
    // true first argument gives 4000 even for a small screen.
    EXPECT_EQ(MenuHeightPolicy::maxHeight(false, 1117), 1077);
    EXPECT_EQ(MenuHeightPolicy::maxHeight(false, 300), 400);
    EXPECT_EQ(MenuHeightPolicy::maxHeight(false, std::nullopt), 860);
    EXPECT_EQ(MenuHeightPolicy::maxHeight(true, 300), 4000);
    EXPECT_EQ(MenuHeightPolicy::maxHeight(false, std::numeric_limits<double>::quiet_NaN()), 400);
    // Content that fits keeps its own height, and taller content is cut to the maximum and
    // scrolls. Zero and NaN are not usable heights, so no frame height is returned.
    EXPECT_EQ(MenuHeightPolicy::frameHeight(350, 1077), 350);
    EXPECT_FALSE(MenuHeightPolicy::scrolls(350, 1077));
    EXPECT_EQ(MenuHeightPolicy::frameHeight(1500, 1077), 1077);
    EXPECT_TRUE(MenuHeightPolicy::scrolls(1500, 1077));
    EXPECT_EQ(MenuHeightPolicy::frameHeight(0, 1077), std::nullopt);
    EXPECT_EQ(MenuHeightPolicy::frameHeight(std::numeric_limits<double>::quiet_NaN(), 1077),
              std::nullopt);

    // The results agree with subtracting the last argument and 116 more: 982 - 300 - 116 = 566.
    // For 600 that leaves 184, which is raised to 240. With no screen height the result matches
    // one of 900, since 900 - 200 - 116 = 584.
    EXPECT_EQ(WelcomeHeightPolicy::height(false, 982, 300), 566);
    EXPECT_EQ(WelcomeHeightPolicy::height(false, 600, 300), 240);
    EXPECT_EQ(WelcomeHeightPolicy::height(false, std::nullopt, 200), 584);
    EXPECT_EQ(WelcomeHeightPolicy::height(true, 600, 300), 4000);
    EXPECT_EQ(WelcomeHeightPolicy::height(false, std::numeric_limits<double>::quiet_NaN(), 0), 240);
    // The limit of 900 is inclusive, and an unknown height counts as roomy.
    EXPECT_FALSE(WelcomeHeightPolicy::isRoomy(false, 899));
    EXPECT_TRUE(WelcomeHeightPolicy::isRoomy(false, 900));
    EXPECT_TRUE(WelcomeHeightPolicy::isRoomy(false, std::nullopt));
}

TEST(UpdateRecheck, OneRecheckPerRunOfFailures) {
    UpdateRecheck r;
    // The first failed cycle asks for a recheck, records its time and clears the failure mark for
    // the next cycle. A second failure in a row gets none, because retried is still set. The clean
    // cycle at 120 resets that, so the failure at 130 may ask again.
    r.noteFailure();
    EXPECT_TRUE(r.finishCycle(1, 100));
    EXPECT_EQ(r, (UpdateRecheck{false, true, 100.0}));
    r.noteFailure();
    EXPECT_FALSE(r.finishCycle(1, 110));
    EXPECT_FALSE(r.finishCycle(1, 120));  // clean cycle
    EXPECT_FALSE(r.retried);
    r.noteFailure();
    EXPECT_TRUE(r.finishCycle(0, 130));

    // A cycle finished with 2 clears the failure mark but leaves retried set, so it does not earn
    // another recheck.
    UpdateRecheck probe{false, true, std::nullopt};
    probe.noteFailure();
    EXPECT_FALSE(probe.finishCycle(2, 1));
    EXPECT_TRUE(probe.retried);
    EXPECT_FALSE(probe.failedInCycle);

    // A true second argument keeps the recheck waiting with its original time. Once it is false, a
    // wait of 60 seconds is still in time, while 61 is too old and the recheck is dropped. Either
    // way the time is cleared, so one request cannot fire twice.
    UpdateRecheck pending{false, true, 1000.0};
    EXPECT_FALSE(pending.settle(true, true, 1030));
    EXPECT_EQ(pending.pendingSinceS, 1000.0);
    EXPECT_TRUE(pending.settle(true, false, 1060));
    EXPECT_EQ(pending.pendingSinceS, std::nullopt);
    UpdateRecheck stale{false, true, 1000.0};
    EXPECT_FALSE(stale.settle(true, false, 1061));
    EXPECT_EQ(stale.pendingSinceS, std::nullopt);
    EXPECT_FALSE(UpdateRecheck{}.settle(true, false, 0));
}

TEST(PointerAccessWatch, ObservationsAndWindow) {
    PointerAccessWatch w;
    // Beginning opens a window of 600 seconds. The first observation counts as a change because
    // there is nothing to compare it with; repeating the same values does not.
    w.begin(t0);
    EXPECT_EQ(w.watchUntil, at(600));
    auto o = w.observe(false, false, at(1));
    EXPECT_EQ(o, (PointerAccessWatch::Observation{false, false, true, true}));
    EXPECT_FALSE(w.observe(false, false, at(2)).logChange);
    // The second argument turning true while the first stays false is the state that calls for a
    // relaunch.
    o = w.observe(false, true, at(3));
    EXPECT_TRUE(o.logChange);
    EXPECT_TRUE(o.needsRelaunch);
    // The first argument turning true ends the watch before its time is up. The watch remembers
    // this, so the later begin does not open a new window.
    o = w.observe(true, true, at(4));
    EXPECT_EQ(o, (PointerAccessWatch::Observation{true, false, true, false}));
    EXPECT_FALSE(w.isWatching());
    w.begin(at(5));  // posting already works
    EXPECT_FALSE(w.isWatching());

    PointerAccessWatch expired;
    expired.begin(t0);
    // The end of the window is inclusive: at 600 seconds the watch goes on, at 601 it stops.
    EXPECT_TRUE(expired.observe(false, false, at(600)).keepWatching);
    EXPECT_FALSE(expired.observe(false, false, at(601)).keepWatching);
}

TEST(RelaunchRecovery, GateMarkersAndQuit) {
    using namespace RelaunchRecovery;
    // A marker is recent if it is less than 180 seconds old: 179.9 passes and exactly 180 does
    // not. A marker in the future or a missing one is not recent either.
    EXPECT_TRUE(isRecent(at(-179.9), t0));
    EXPECT_FALSE(isRecent(at(-180), t0));
    EXPECT_FALSE(isRecent(at(5), t0));
    EXPECT_FALSE(isRecent(std::nullopt, t0));
    // Markers at the ends of what the clock holds: the age is never taken, so nothing overflows.
    EXPECT_FALSE(isRecent(Date::min(), t0));
    EXPECT_FALSE(isRecent(Date::max(), t0));
    EXPECT_FALSE(isRecent(t0, Date::max()));
    EXPECT_FALSE(isRecent(Date::max(), Date::min()));
    // The wanted value passes through when there is no recent marker; a marker one second old
    // turns true into false.
    EXPECT_TRUE(unlessRecent(true, std::nullopt, t0));
    EXPECT_FALSE(unlessRecent(true, at(-1), t0));

    // The gate lets one attempt in at a time. The second begin is refused and must not overwrite
    // the remembered true, which the failed end then hands back. Ending resets the gate to its
    // initial state, so the next begin can succeed.
    Gate gate;
    EXPECT_TRUE(gate.begin(true));
    EXPECT_FALSE(gate.begin(false));
    EXPECT_TRUE(gate.acceptingBefore);
    EXPECT_EQ(gate.end(false), (AfterFailure{false, true}));
    EXPECT_EQ(gate, Gate{});
    gate.begin(true);
    EXPECT_EQ(gate.end(true), (AfterFailure{true, false}));

    // A true first argument quits at once even though the fourth would otherwise hold the quit up.
    // When the fourth does so, the last argument chooses between cancel and cleanup.
    EXPECT_EQ(quitDecision(true, false, false, true, false), QuitDecision::now);
    EXPECT_EQ(quitDecision(false, false, false, true, false), QuitDecision::cancel);
    EXPECT_EQ(quitDecision(false, false, false, true, true), QuitDecision::cleanup);
    EXPECT_EQ(quitDecision(false, true, false, false, false), QuitDecision::now);
    EXPECT_EQ(quitDecision(false, false, true, false, false), QuitDecision::now);
    // The second argument says whether anything holds the quit up; only then does the first
    // choose, with true giving cancel and false giving cleanup.
    EXPECT_EQ(quitDecisionFrom(true, true), QuitDecision::cancel);
    EXPECT_EQ(quitDecisionFrom(false, true), QuitDecision::cleanup);
    EXPECT_EQ(quitDecisionFrom(false, false), QuitDecision::now);
}

}  // namespace
}  // namespace duvela
