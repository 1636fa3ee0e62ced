/*
 * Exercises the small decision rules around a connected phone, each on its own and without a
 * session. Most are pure functions checked through tables, where a row holds the inputs and the
 * one expected answer. BusyRefusalTracker and WakeDisplayGate do keep state between calls, so
 * their tests pass in rising times and the order of the calls matters. Times are plain arguments,
 * which lets the tests hit exact limits without waiting.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/BusyRefusalTracker.h"
#include "DuvelaMacCore/Engine/MacFeatures.h"
#include "DuvelaMacCore/Engine/ReceiverAdmission.h"
#include "DuvelaMacCore/Engine/ReceiverDeviceNotice.h"
#include "DuvelaMacCore/Engine/WakeDisplay.h"

namespace duvela {
namespace {

using Notice = ReceiverDeviceNotice;
using Battery = ReceiverDeviceNotice::BatteryCase;

// Levels up to 0.1 are critical and up to 0.2 low; 0.2001 is already fine. Charging silences the
// battery notice even at 0.05, while an unknown charging state counts as not charging. The
// percentage is rounded, so 0.125 shows as 13. Heat texts are matched exactly, so "Critical" with
// a capital is not hot.
TEST(ReceiverDeviceNotice, BatteryAndHeatFromThePhonesValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> level;
        std::optional<bool> charging;
        std::optional<std::string_view> thermal;
        Notice::Battery battery;
        bool hot;
    };
    const std::vector<Case> cases = {
        {0.1, std::nullopt, std::nullopt, {Battery::critical, 10}, false},
        {0.15, false, std::nullopt, {Battery::low, 15}, false},
        {0.2, std::nullopt, std::nullopt, {Battery::low, 20}, false},
        {0.2001, std::nullopt, std::nullopt, {}, false},
        {0.05, true, std::nullopt, {}, false},
        {0.0, false, std::nullopt, {Battery::critical, 0}, false},
        {0.125, false, std::nullopt, {Battery::low, 13}, false},
        {std::nullopt, false, std::nullopt, {}, false},
        {-0.1, false, std::nullopt, {}, false},
        {nan, false, std::nullopt, {}, false},
        {0.9, false, "fair", {}, false},
        {0.9, false, "serious", {}, true},
        {0.9, false, "critical", {}, true},
        {0.9, false, "Critical", {}, false},
    };
    for (const auto& c : cases) {
        const auto notice = Notice::make(c.level, c.charging, c.thermal);
        // The -1 in the label marks a row without a level.
        EXPECT_EQ(notice.battery, c.battery) << c.level.value_or(-1);
        EXPECT_EQ(notice.hot, c.hot) << std::string(c.thermal.value_or("-"));
    }
}

TEST(BusyRefusalTracker, ASecondRefusalWithinTenSecondsRaisesTheNotice) {
    BusyRefusalTracker tracker;
    EXPECT_FALSE(tracker.record("10.0.0.2", false, 100.0));
    // 9.9 seconds after the first refusal, so just inside the window.
    EXPECT_TRUE(tracker.record("10.0.0.2", false, 109.9));

    BusyRefusalTracker slow;
    EXPECT_FALSE(slow.record("10.0.0.2", false, 100.0));
    // 10.5 seconds apart is too far, so the second refusal counts as a first one again.
    EXPECT_FALSE(slow.record("10.0.0.2", false, 110.5));

    BusyRefusalTracker served;
    // With true as the second argument the refusal is not stored at all, so two of them a second
    // apart raise nothing.
    EXPECT_FALSE(served.record("10.0.0.3", true, 100.0));
    EXPECT_FALSE(served.record("10.0.0.3", true, 101.0));
    EXPECT_TRUE(served.times.empty());
}

TEST(BusyRefusalTracker, PrunesHostsWithoutRecentRefusalsOnceItHoldsMoreThanSixteen) {
    BusyRefusalTracker tracker;
    // Sixteen hosts are still within the limit, so nothing is pruned yet.
    for (int i = 0; i < 16; ++i) tracker.record("old-" + std::to_string(i), false, 0.0);
    // The seventeenth host triggers the pruning. The others are 15 seconds old by now, beyond the
    // ten-second window, and only the new one remains.
    tracker.record("recent", false, 15.0);
    EXPECT_EQ(tracker.times.size(), 1u);
    EXPECT_TRUE(tracker.times.contains("recent"));

    BusyRefusalTracker busy;
    // All seventeen refusals fall between 5.0 and 6.6 seconds, so none is old enough to remove.
    // Sixteen is the size at which pruning starts and not a cap: dropping a recent host would lose
    // its first refusal.
    for (int i = 0; i < 17; ++i) busy.record("host-" + std::to_string(i), false, 5.0 + i * 0.1);
    EXPECT_EQ(busy.times.size(), 17u);
}

// The first row would pass the later checks, so a missing phone is reported first. Only the
// screens' own sleep, as the top pause reason, allows a wake. A pointer that still needs
// permission does not block it; one that is off does.
TEST(WakeDisplay, RefusalReasons) {
    using P = PointerInputState;
    struct Case {
        bool present, paused;
        std::optional<std::string_view> top;
        P pointer;
        std::optional<std::string_view> reason;
    };
    const std::vector<Case> cases = {
        {false, true, "screensSleep", P::ready, "no_receiver"},
        {true, false, std::nullopt, P::ready, "not_screens_sleep"},
        {true, true, "screensSleep", P::off, "input_off"},
        {true, true, "screensSleep", P::ready, std::nullopt},
        {true, true, "screensSleep", P::needsPermission, std::nullopt},
        {true, true, "systemSleep", P::ready, "not_screens_sleep"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WakeDisplayGate::refusalReason(c.present, c.paused, c.top, c.pointer), c.reason)
            << c.present << c.paused << std::string(c.top.value_or("-"));
}

TEST(WakeDisplay, GateLetsOneRequestThroughEveryFiveSeconds) {
    WakeDisplayGate gate;
    const std::uint64_t s = 1'000'000'000;
    EXPECT_TRUE(gate.admit(100 * s));
    EXPECT_FALSE(gate.admit(100 * s + 4'900'000'000));
    // Exactly five seconds after the admitted request is enough. The refused attempt at 104.9 did
    // not restart the wait.
    EXPECT_TRUE(gate.admit(105 * s));
    // A reading from another thread older than the remembered one is no time passed.
    EXPECT_FALSE(gate.admit(104 * s));
    // The refused older reading must not move the remembered time back, or the next request would
    // be let through too early.
    EXPECT_EQ(gate.lastNs, 105 * s);
}

ReceiverPath path(std::optional<std::string> device, std::string name, ConnectionRoute route,
                  std::optional<std::string> interface) {
    return {std::move(device), std::move(name), route, std::move(interface)};
}

TEST(ReceiverPath, SameDeviceOverTheSameRouteAndInterface) {
    const auto current = path("dev-1", "A", ConnectionRoute::wifi, "wlan0");
    struct Case {
        const char* name;
        std::optional<ReceiverPath> current;
        ReceiverPath next;
        bool same;
    };
    // With an id on both sides, the id, route and interface must all match and the name is
    // ignored. Names decide only when neither side has an id. An id on one side only means a
    // different path, whichever side lacks it.
    const std::vector<Case> cases = {
        {"no current phone", std::nullopt, current, false},
        {"same device, other name", current, path("dev-1", "B", ConnectionRoute::wifi, "wlan0"),
         true},
        {"same device, route changed", current, path("dev-1", "A", ConnectionRoute::cable, "wlan0"),
         false},
        {"same device, other interface", current,
         path("dev-1", "A", ConnectionRoute::wifi, "wlan1"), false},
        {"same device, interface lost", current,
         path("dev-1", "A", ConnectionRoute::wifi, std::nullopt), false},
        {"other device", current, path("dev-2", "A", ConnectionRoute::wifi, "wlan0"), false},
        {"current with an id, next without", current,
         path(std::nullopt, "A", ConnectionRoute::wifi, "wlan0"), false},
        {"current without an id, next with one",
         path(std::nullopt, "A", ConnectionRoute::wifi, "wlan0"), current, false},
        {"neither has an id, same name",
         path(std::nullopt, "A", ConnectionRoute::wifi, std::nullopt),
         path(std::nullopt, "A", ConnectionRoute::wifi, std::nullopt), true},
        {"neither has an id, other name",
         path(std::nullopt, "A", ConnectionRoute::wifi, std::nullopt),
         path(std::nullopt, "B", ConnectionRoute::wifi, std::nullopt), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiverPath::isSame(c.current, c.next), c.same) << c.name;
}

// Without a verifier or a device id nobody can answer for the phone, so it is refused as
// unverified unless the test switch allows it. Once there is an answer, it decides alone: anything
// but known revokes, and the switch cannot override that.
TEST(ReceiverAdmission, OnlyAKnownDeviceIsAdmitted) {
    using A = ReceiverAdmission::DeviceAnswer;
    using V = ReceiverAdmission::Verdict;
    struct Case {
        const char* name;
        bool verifier, hasID;
        std::optional<A> answer;
        bool allowUnverified;
        V verdict;
    };
    const std::vector<Case> cases = {
        {"known", true, true, A::known, false, V::admit},
        {"removed", true, true, A::removed, false, V::revoke},
        {"unknown is refused like removed", true, true, A::unknown, false, V::revoke},
        {"no verifier", false, true, std::nullopt, false, V::refuseUnverified},
        {"no device id", true, false, std::nullopt, false, V::refuseUnverified},
        {"no verifier in a test that allows it", false, false, std::nullopt, true, V::admit},
        {"a test switch never admits a removed device", true, true, A::removed, true, V::revoke},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiverAdmission::verdict(c.verifier, c.hasID, c.answer, c.allowUnverified),
                  c.verdict)
            << c.name;
}

TEST(ReceiverAdmission, ComingBackAfterATornDownLinger) {
    using ReceiverAdmission::rebuiltAfterLinger;
    EXPECT_TRUE(rebuiltAfterLinger(false, "dev-1", "dev-1"));
    EXPECT_FALSE(rebuiltAfterLinger(true, "dev-1", "dev-1"));
    EXPECT_FALSE(rebuiltAfterLinger(false, "dev-1", "dev-2"));
    // Two absent ids compare equal as optionals, so the rule has to ask for an actual id and not
    // just for equality.
    EXPECT_FALSE(rebuiltAfterLinger(false, std::nullopt, std::nullopt));
    EXPECT_FALSE(rebuiltAfterLinger(false, "dev-1", std::nullopt));
}

// Without a chain the plan is to build one, whatever the other inputs. A live chain is kept even
// when a rebuild is due and forced. Otherwise the difference decides: same reuses even when
// forced, rebuildOnArrival rebuilds without force, and manualOnly rebuilds only with it.
TEST(ReceiverAdmission, ChainIsKeptBuiltOrRebuilt) {
    using D = RefreshPlanDifference;
    using P = ReceiverAdmission::ChainPlan;
    struct Case {
        bool live, chain;
        D difference;
        bool force;
        P plan;
    };
    const std::vector<Case> cases = {
        {false, false, D::same, false, P::build},
        {true, false, D::rebuildOnArrival, false, P::build},
        {true, true, D::rebuildOnArrival, true, P::reuse},
        {false, true, D::same, true, P::reuse},
        {false, true, D::rebuildOnArrival, false, P::rebuild},
        {false, true, D::manualOnly, false, P::reuse},
        {false, true, D::manualOnly, true, P::rebuild},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiverAdmission::chainPlan(c.live, c.chain, c.difference, c.force), c.plan)
            << c.live << c.chain << static_cast<int>(c.difference) << c.force;
}

TEST(MacFeatures, StreamConfigurationListsAndHosts) {
    // Copied into strings so that the announced list can be compared with the vectors the
    // functions return.
    const std::vector<std::string> base(MacFeatures::announced.begin(),
                                        MacFeatures::announced.end());
    EXPECT_EQ(base.front(), "displayGeometry");
    EXPECT_EQ(base.back(), "directConnect");
    EXPECT_EQ(MacFeatures::forStreamConfig(false, false), base);
    // The optional features come after the announced ones, frameReports before linkKey, and the
    // comparison is sensitive to that order.
    auto both = base;
    both.push_back("frameReports");
    both.push_back("linkKey");
    EXPECT_EQ(MacFeatures::forStreamConfig(true, true), both);
    auto keyOnly = base;
    keyOnly.push_back("linkKey");
    EXPECT_EQ(MacFeatures::forStreamConfig(false, true), keyOnly);

    // An empty list becomes no value, not an empty list. A longer one keeps its first four entries
    // in order.
    EXPECT_EQ(MacFeatures::hostsForStreamConfig({}), std::nullopt);
    EXPECT_EQ(MacFeatures::hostsForStreamConfig({"a", "b", "c", "d", "e", "f"}),
              (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace duvela
