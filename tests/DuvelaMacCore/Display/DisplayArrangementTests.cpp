/*
 * Checks where the phone's display is placed beside the Mac's displays, how that position is
 * applied, and which side the Mac is then on. The parameterised cases feed rectangles to the
 * origin calculation alone. The ArrangementApply tests go through a ScriptedDisplaySystem, which
 * records applied origins and can be told to fail at a given step of the transaction.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "Platform/Display/ScriptedDisplaySystem.h"

namespace duvela {
namespace {

struct OriginCase {
    const char* name;
    PhonePlacement side;
    std::vector<PointRect> others;
    double width, height;
    std::pair<double, double> expected;
};

// Also the fallback anchor: with no other display, the expected origin is the same as beside this
// rectangle.
const PointRect kMain{0, 0, 1440, 900};

class ArrangementOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ArrangementOrigin, PlacesBeyondTheOutermostDisplay) {
    const auto& c = GetParam();
    EXPECT_EQ(DisplayArrangement::origin(c.side, c.others, c.width, c.height, kMain), c.expected);
}

// The origin touches the outer edge and centres the height on the display that has that edge, with
// halves rounded away from zero. Beside kMain y is (900 - 751) / 2 = 74.5, so 75. Beyond the
// external display x is 1440 + 1920 = 3360 and y is -200 + 164.5 = -35.5, so -36. When two right
// edges are both 2240, the first display gives y = 300 - 50 = 250; the second would give 650.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrangementOrigin,
    ::testing::Values(
        OriginCase{
            "RightOfMainHalfRoundsAway", PhonePlacement::right, {kMain}, 1068, 751, {1440, 75}},
        OriginCase{"LeftOfMain", PhonePlacement::left, {kMain}, 1068, 751, {-1068, 75}},
        OriginCase{"NoOtherDisplay", PhonePlacement::right, {}, 1068, 751, {1440, 75}},
        OriginCase{"BeyondTheExternalDisplay",
                   PhonePlacement::right,
                   {kMain, {1440, -200, 1920, 1080}},
                   1068,
                   751,
                   {3360, -36}},
        OriginCase{"LeftIgnoresTheRightDisplay",
                   PhonePlacement::left,
                   {kMain, {1440, -200, 1920, 1080}},
                   1068,
                   751,
                   {-1068, 75}},
        OriginCase{"WithinOnePointStillRight",
                   PhonePlacement::right,
                   {kMain, {1439.5, 0, 800, 600}},
                   100,
                   100,
                   {2240, 250}},
        OriginCase{"EqualRightEdgesTheEarlierWins",
                   PhonePlacement::right,
                   {{1440, 0, 800, 600}, {1440, 600, 800, 200}},
                   100,
                   100,
                   {2240, 250}},
        OriginCase{"NegativeHalfRoundsAway",
                   PhonePlacement::left,
                   {{-1000, -149, 1000, 100}},
                   100,
                   1,
                   {-1100, -100}}),
    [](const auto& info) { return std::string(info.param.name); });

class ArrangementApply : public ::testing::Test {
  protected:
    void SetUp() override {
        system.addHost(1, {0, 0, 1440, 900});
        system.addHost(2, {0, 0, 1440, 900});
        // displays[1] is host 2. As a mirror of host 1 it must not be counted as a second display.
        system.displays[1].facts.mirrorOf = 1;
        system.addHost(7, {1440, 0, 1068, 751});
    }
    platform::ScriptedDisplaySystem system;
};

TEST_F(ArrangementApply, SetsTheOriginInOneTransaction) {
    EXPECT_EQ(DisplayArrangement::otherDisplayBounds(system, 7),
              (std::vector<PointRect>{{0, 0, 1440, 900}}));
    EXPECT_EQ(DisplayArrangement::apply(system, 7, PhonePlacement::left), 0);
    ASSERT_EQ(system.appliedOrigins.size(), 1u);
    EXPECT_EQ(system.appliedOrigins[0].second, (std::pair<std::int32_t, std::int32_t>{-1068, 75}));
}

TEST_F(ArrangementApply, FailuresAreReportedAndNothingHalfApplied) {
    EXPECT_EQ(DisplayArrangement::apply(system, 1, PhonePlacement::right), 1001);
    // The begin failures are undone before the next case, so that each code has a single cause:
    // 1000 for no transaction, 1004 for cannotComplete, 1001 for illegalArgument.
    system.beginYieldsTransaction = false;
    EXPECT_EQ(DisplayArrangement::apply(system, 7, PhonePlacement::right), 1000);
    system.beginYieldsTransaction = true;
    system.beginError = platform::DisplayError::cannotComplete;
    EXPECT_EQ(DisplayArrangement::apply(system, 7, PhonePlacement::right), 1004);
    system.beginError.reset();
    system.setOriginError = platform::DisplayError::illegalArgument;
    EXPECT_EQ(DisplayArrangement::apply(system, 7, PhonePlacement::right), 1001);
    // A failure after the transaction has begun must cancel it, or the unfinished change would
    // stay open.
    EXPECT_TRUE(system.cancelled);
    EXPECT_TRUE(system.appliedOrigins.empty());
    system.onlineQueryFails = true;
    EXPECT_TRUE(DisplayArrangement::otherDisplayBounds(system, 7).empty());
}

TEST(DisplayArrangement, MacSideAndPlacementTexts) {
    std::vector<PointRect> others{{0, 0, 1440, 900}};
    // The phone's left edge, 1440, meets the Mac's right edge, so the Mac is on its left. At 5000
    // nothing touches and there is no answer.
    EXPECT_EQ(DisplayArrangement::macSide(others, {1440, 75, 1068, 751}), MacSide::left);
    EXPECT_EQ(DisplayArrangement::macSide(others, {-1068, 75, 1068, 751}), MacSide::right);
    EXPECT_FALSE(DisplayArrangement::macSide(others, {5000, 75, 1068, 751}));
    EXPECT_EQ(phonePlacementFromRaw("left"), PhonePlacement::left);
    EXPECT_FALSE(phonePlacementFromRaw("Left"));
    EXPECT_EQ(rawValue(PhonePlacement::right), "right");
}

}  // namespace
}  // namespace duvela
