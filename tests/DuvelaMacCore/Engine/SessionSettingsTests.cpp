#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/ReceiverRequests.h"
#include "DuvelaMacCore/Engine/SessionSettings.h"
#include "DuvelaMacCore/Engine/TextSizeRules.h"

namespace duvela {
namespace {

using P = PointerInputState;
using T = TextSizePreference;

SessionSettings::Facts facts() {
    SessionSettings::Facts f;
    f.textSize = T::large;
    f.quality = StreamQuality::high;
    f.acceptPointerInput = true;
    f.acceptKeyboardInput = true;
    f.pointerPermitted = true;
    f.receiverFeatures = std::vector<std::string>{};
    return f;
}

TEST(SessionSettings, PointerFieldsFollowOneRule) {
    struct Case {
        const char* name;
        bool accept, viewOnly, paused, permitted, relaunch;
        P pointer;
        std::optional<bool> pausedOnMac, needsRelaunch;
        bool keyboard;
    };
    const std::vector<Case> cases = {
        {"accepted, permitted", true, false, false, true, true, P::ready, std::nullopt,
         std::nullopt, true},
        {"not permitted, relaunch", true, false, false, false, true, P::needsPermission,
         std::nullopt, true, true},
        {"not permitted, no relaunch", true, false, false, false, false, P::needsPermission,
         std::nullopt, std::nullopt, true},
        {"paused for the session", true, false, true, false, true, P::off, true, std::nullopt,
         true},
        {"view-only", true, true, true, false, true, P::off, std::nullopt, std::nullopt, false},
        {"not accepted", false, false, true, false, true, P::off, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto f = facts();
        f.acceptPointerInput = c.accept;
        f.viewOnly = c.viewOnly;
        f.pointerPermitted = c.permitted;
        f.pointerNeedsRelaunch = c.relaunch;
        EngineLive live;
        live.pointerPausedForSession = c.paused;
        const auto m = SessionSettings::message(f, live);
        EXPECT_EQ(m.pointerInput, c.pointer) << c.name;
        EXPECT_EQ(m.pointerPausedOnMac, c.pausedOnMac) << c.name;
        EXPECT_EQ(m.pointerNeedsRelaunch, c.needsRelaunch) << c.name;
        EXPECT_EQ(m.keyboardInput, c.keyboard) << c.name;
        EXPECT_EQ(SessionSettings::pointerState(c.accept, c.viewOnly, c.paused, c.permitted),
                  c.pointer)
            << c.name;
    }
}

TEST(SessionSettings, MessageCarriesTheStateAndLeavesOutWhatDoesNotApply) {
    EngineLive live;
    const auto bare = SessionSettings::message(facts(), live);
    EXPECT_EQ(bare.textSize, T::large);
    EXPECT_EQ(bare.quality, StreamQuality::high);
    EXPECT_EQ(bare.hiDPI, true);
    EXPECT_EQ(bare.macBusy, false);
    EXPECT_EQ(bare.slowWiFi, false);
    EXPECT_EQ(bare.networkReduced, false);
    for (bool absent : {bare.macSide.has_value(), bare.modeWidthPt.has_value(),
                        bare.textSizeModes.has_value(), bare.viewOnlyOnMac.has_value(),
                        bare.macWiFiCongested.has_value(), bare.slowWiFiUncertain.has_value(),
                        bare.highRate.has_value(), bare.highRateOff.has_value()})
        EXPECT_FALSE(absent);

    live.macSide = MacSide::left;
    live.mode = LogicalSize{1280, 800};
    live.textSizeModes = {{T::standard, {1180, 820}}, {T::large, {890, 626}}};
    live.wifiCongested = true;
    live.networkReduced = false;
    live.slowWiFi = true;
    live.slowWiFiUncertain = true;
    live.encoderBusy = true;
    live.outputLimit = OutputLimit::macLowPower;
    auto f = facts();
    f.viewOnly = true;
    f.receiverFeatures = std::vector<std::string>{"viewOnlyNotice", "highFrameRate"};
    const auto full = SessionSettings::message(f, live);
    EXPECT_EQ(full.macSide, MacSide::left);
    EXPECT_EQ(full.modeWidthPt, 1280);
    EXPECT_EQ(full.modeHeightPt, 800);
    ASSERT_TRUE(full.textSizeModes.has_value());
    EXPECT_EQ(*full.textSizeModes,
              (std::map<std::string, std::string>{{"standard", "1180x820"}, {"large", "890x626"}}));
    EXPECT_EQ(full.macWiFiCongested, false);
    EXPECT_EQ(full.slowWiFiUncertain, true);
    EXPECT_EQ(full.macBusy, true);
    EXPECT_EQ(full.viewOnlyOnMac, true);
    EXPECT_EQ(full.highRate, false);
    EXPECT_EQ(full.highRateOff, "macLowPower");
}

TEST(SessionSettings, HighRateNoticeOnlyForPhonesThatShowIt) {
    using N = SessionSettings::HighRateNotice;
    const std::optional<std::vector<std::string>> high = std::vector<std::string>{"highFrameRate"};
    const std::optional<std::vector<std::string>> plain = std::vector<std::string>{"multiStream"};
    EXPECT_EQ(SessionSettings::highRateNotice(120, std::nullopt, high), (N{true, std::nullopt}));
    EXPECT_EQ(SessionSettings::highRateNotice(60, OutputLimit::macLowPower, high),
              (N{false, "macLowPower"}));
    EXPECT_EQ(SessionSettings::highRateNotice(60, std::nullopt, high), (N{false, std::nullopt}));
    EXPECT_EQ(SessionSettings::highRateNotice(60, OutputLimit::macHot, plain), N{});
    EXPECT_EQ(SessionSettings::highRateNotice(120, std::nullopt, std::nullopt), N{});
}

TEST(SessionSettings, ViewOnlyNeedsAPresentPhoneWithAMarkedDevice) {
    const std::set<std::string> marked = {"dev-1"};
    EXPECT_TRUE(SessionSettings::isReceiverViewOnly(true, "dev-1", marked));
    EXPECT_FALSE(SessionSettings::isReceiverViewOnly(false, "dev-1", marked));
    EXPECT_FALSE(SessionSettings::isReceiverViewOnly(true, "dev-2", marked));
    EXPECT_FALSE(SessionSettings::isReceiverViewOnly(true, std::nullopt, marked));
}

TEST(TextSizeRules, GeometryFromThePhone) {
    using D = TextSizeRules::GeometryDecision;
    struct Case {
        const char* name;
        T current;
        bool pending;
        std::optional<T> asked;
        bool readsNative;
        D decision;
    };
    const std::vector<Case> cases = {
        {"no size asked, nothing pending",
         T::standard,
         false,
         std::nullopt,
         true,
         {T::standard, false, false, false, false}},
        {"phone asks for another size",
         T::standard,
         false,
         T::large,
         true,
         {T::large, false, false, true, false}},
        {"phone asks for the size in force",
         T::large,
         false,
         T::large,
         true,
         {T::large, false, false, false, false}},
        {"machine picked large before the phone came",
         T::large,
         true,
         T::standard,
         true,
         {T::large, true, true, false, true}},
        {"pending choice equals the phone's",
         T::large,
         true,
         T::large,
         true,
         {T::large, true, true, false, false}},
        {"pending choice, geometry without a size",
         T::large,
         true,
         std::nullopt,
         true,
         {T::large, true, true, false, true}},
        {"pending native for a phone without native text",
         T::native,
         true,
         T::spacious,
         false,
         {T::spacious, true, false, true, false}},
        {"pending native for a phone with native text",
         T::native,
         true,
         T::spacious,
         true,
         {T::native, true, true, false, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextSizeRules::forGeometry(c.current, c.pending, c.asked, c.readsNative),
                  c.decision)
            << c.name;
}

TEST(TextSizeRules, ChoiceOnThisMachine) {
    using M = TextSizeRules::MachineChoice;
    EXPECT_EQ(TextSizeRules::forMachine(T::large, T::large, true, true), M::unchanged);
    EXPECT_EQ(TextSizeRules::forMachine(T::large, T::native, true, false), M::refused);
    EXPECT_EQ(TextSizeRules::forMachine(T::large, T::native, false, false), M::accepted);
    EXPECT_EQ(TextSizeRules::forMachine(T::large, T::native, true, true), M::accepted);
    EXPECT_EQ(TextSizeRules::forMachine(T::large, T::spacious, true, false), M::accepted);
}

TEST(ReceiverRequests, PointerScaleAndPlacementRequests) {
    DisplayGeometryMessage geometry;
    geometry.usableWidthPx = 2556;
    geometry.scale = 3.0;
    const auto scale = ReceiverRequests::pointerScale(LogicalSize{1280, 800}, geometry);
    ASSERT_TRUE(scale.has_value());
    EXPECT_NEAR(*scale, 1280.0 / 852.0, 1e-12);

    auto zeroWidth = geometry;
    zeroWidth.usableWidthPx = 0;
    auto zeroScale = geometry;
    zeroScale.scale = 0;
    EXPECT_EQ(ReceiverRequests::pointerScale(LogicalSize{1280, 800}, zeroWidth), std::nullopt);
    EXPECT_EQ(ReceiverRequests::pointerScale(LogicalSize{1280, 800}, zeroScale), std::nullopt);
    EXPECT_EQ(ReceiverRequests::pointerScale(std::nullopt, geometry), std::nullopt);
    EXPECT_EQ(ReceiverRequests::pointerScale(LogicalSize{0, 800}, geometry), std::nullopt);

    EXPECT_EQ(ReceiverRequests::placementForMacSide(MacSide::left), PhonePlacement::right);
    EXPECT_EQ(ReceiverRequests::placementForMacSide(MacSide::right), PhonePlacement::left);
    EXPECT_EQ(ReceiverRequests::placementForMacSide(MacSide::above), std::nullopt);
    EXPECT_EQ(ReceiverRequests::placementForMacSide(std::nullopt), std::nullopt);
}

TEST(ReceiverRequests, PointerDeniedNoticeIsRenewedEveryFiveSeconds) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::system_clock::time_point(1'700'000'000s);
    EXPECT_TRUE(ReceiverRequests::renewsPointerDenied(std::nullopt, t0));
    EXPECT_FALSE(ReceiverRequests::renewsPointerDenied(t0, t0 + 4s));
    EXPECT_TRUE(ReceiverRequests::renewsPointerDenied(t0, t0 + 5s));
    EXPECT_TRUE(ReceiverRequests::renewsPointerDenied(t0, t0 - 1h));
}

}  // namespace
}  // namespace duvela
