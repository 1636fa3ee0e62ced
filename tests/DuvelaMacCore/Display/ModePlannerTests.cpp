/*
 * Pins down how logical sizes in points are worked out from a pixel size and a text size. A table
 * runs known pixel sizes through the four text-size planners, and the other tests cover rounding,
 * upper limits, the choice of the closest size and the list of planned modes. The planners come
 * from one helper with a minimum of 800 points on the long side and 525 on the short side, and
 * most expected numbers follow from those two.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Display/ModePlanner.h"

namespace duvela {
namespace {

using TSP = TextSizePreference;

ModePlanner::Planners standardPlanners() {
    return ModePlanner::textSizePlanners(800, 525);
}

struct PlanCase {
    PixelSize pixels;
    TSP textSize;
    LogicalSize expected;
};

class ModePlannerTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ModePlannerTable, PlansTheLogicalSize) {
    const auto& c = GetParam();
    auto planners = standardPlanners();
    EXPECT_EQ(planners.at(c.textSize).logicalSize(c.pixels), c.expected) << c.pixels.description();
}

// Where no minimum applies, the text size alone sets the scale: 2853 by 2007 at standard gives
// 1068 by 751, about 0.374 points per pixel. At that scale 1398 by 2034 would be only 761 points
// long, so the long side is raised to 800 and the short one follows: 1398 * 800 / 2034 = 549.9,
// rounded to 550. For 1320 by 3036 the short side decides: 525 / 1320 * 3036 = 1207.5, rounded to
// 1208.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, ModePlannerTable,
    ::testing::Values(PlanCase{{2853, 2007}, TSP::large, {890, 626}},
                      PlanCase{{2853, 2007}, TSP::standard, {1068, 751}},
                      PlanCase{{2853, 2007}, TSP::spacious, {1335, 939}},
                      PlanCase{{2853, 2007}, TSP::native, {1426, 1003}},
                      PlanCase{{1426, 2007}, TSP::large, {568, 800}},
                      PlanCase{{1426, 2007}, TSP::standard, {568, 800}},
                      PlanCase{{1426, 2007}, TSP::spacious, {667, 939}},
                      PlanCase{{1426, 2007}, TSP::native, {713, 1003}},
                      PlanCase{{1398, 2034}, TSP::large, {550, 800}},
                      PlanCase{{1398, 2034}, TSP::standard, {550, 800}},
                      PlanCase{{1398, 2034}, TSP::spacious, {654, 952}},
                      PlanCase{{1398, 2034}, TSP::native, {699, 1017}},
                      PlanCase{{1320, 3036}, TSP::large, {525, 1208}},
                      PlanCase{{1320, 3036}, TSP::standard, {525, 1208}},
                      PlanCase{{1320, 3036}, TSP::spacious, {618, 1421}},
                      PlanCase{{1320, 3036}, TSP::native, {660, 1518}},
                      PlanCase{{1170, 2532}, TSP::large, {525, 1136}},
                      PlanCase{{1170, 2532}, TSP::standard, {525, 1136}},
                      PlanCase{{1170, 2532}, TSP::spacious, {547, 1185}},
                      PlanCase{{1170, 2532}, TSP::native, {585, 1266}},
                      // Both sides clamp to 1; the long-side minimum then sets the scale.
                      PlanCase{{0, 0}, TSP::standard, {800, 800}},
                      // Width clamped, short-side minimum, width capped.
                      PlanCase{{20000, 100}, TSP::standard, {16384, 525}}));

TEST(ModePlanner, RoundsDownOnlyAtTheFixedScaleAndKeepsOrientation) {
    ModePlanner noMinimums{{1068, 751}, {}, {}, {}};
    EXPECT_EQ(noMinimums.logicalSize({1170, 2532}), (LogicalSize{438, 948}));
    auto native = standardPlanners().at(TSP::native);
    // Half of 2853 is 1426.5, which drops to 1426 at the fixed native scale instead of going to
    // the nearest.
    EXPECT_EQ(native.logicalSize({2853, 2007}), (LogicalSize{1426, 1003}));
    EXPECT_EQ(native.logicalSize({2007, 2853}), (LogicalSize{1003, 1426}));
    // A minimum lowers the native scale: rounding goes to the nearest.
    EXPECT_EQ(native.logicalSize({1320, 3036}), (LogicalSize{660, 1518}));
    // With a base size or a fixed scale of zero there is nothing to scale by, and the answer is
    // the base size the planner was built with, whatever the input's shape.
    ModePlanner broken{{0, 0}, {}, {}, {}};
    EXPECT_EQ(broken.logicalSize({1000, 1000}), (LogicalSize{0, 0}));
    ModePlanner zeroFixed{{1068, 751}, {}, {}, 0.0};
    EXPECT_EQ(zeroFixed.logicalSize({1000, 1000}), (LogicalSize{1068, 751}));
}

TEST(ModePlanner, BoundsAndFitsToTheMaximumPixels) {
    auto standard = standardPlanners().at(TSP::standard);
    EXPECT_EQ(standard.boundedLogicalSize({1000, 5000}, 2, 3036, 3036), (LogicalSize{525, 1518}));
    // The limits are 1068 by 751 points here. The planned 525 by 2625 is first cut to 525 by 1068,
    // which is still too tall, so both sides shrink by 751 / 1068 and 525 becomes 369.
    EXPECT_EQ(standard.boundedLogicalSize({1000, 5000}, 2, 2136, 1502), (LogicalSize{369, 751}));
    EXPECT_EQ(ModePlanner::fitToMaxPixels({1200, 900}, 2, 2000, 1500), (LogicalSize{1000, 750}));
    EXPECT_EQ(ModePlanner::fitToMaxPixels({1000, 700}, 2, 2000, 1500), (LogicalSize{1000, 700}));
    EXPECT_TRUE(ModePlanner::isValidPixelSize({1, 16384}));
    EXPECT_FALSE(ModePlanner::isValidPixelSize({0, 100}));
    EXPECT_FALSE(ModePlanner::isValidPixelSize({100, 16385}));
}

TEST(ModePlanner, ClosestSizePrefersOrientationThenAspectThenArea) {
    std::vector<LogicalSize> candidates{{700, 1000}, {1500, 1000}};
    auto best = ModePlanner::closestSize({1000, 700}, candidates);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->size, (LogicalSize{1500, 1000}));
    // The target's aspect is 1000 / 700 = 1.4286 and the candidate's is 1.5, so the ratio of the
    // two is 1.05. The portrait candidate has exactly the target's shape turned round, yet loses
    // on orientation.
    EXPECT_NEAR(best->aspectError, 0.05, 1e-12);
    std::vector<LogicalSize> sameAspect{{2000, 1400}, {1100, 770}};
    EXPECT_EQ(ModePlanner::closestSize({1000, 700}, sameAspect)->size, (LogicalSize{1100, 770}));
    EXPECT_FALSE(ModePlanner::closestSize({1000, 700}, {}));
}

TEST(ModePlanner, PlannedModesOfTheSimulatedPhone) {
    auto planners = standardPlanners();
    std::vector<ModePlanner> order{planners.at(TSP::standard)};
    for (const auto& p : ModePlanner::orderedPlanners(planners)) order.push_back(p);
    auto modes = ModePlanner::DuoSimulator::plannedModes({1068, 751}, order);
    // The turned base size leads and the base itself is left out. The rest are pairs of a size and
    // its turned form, in planner order. Sizes met before are dropped, so large adds only 890 by
    // 626: its other results equal those of standard.
    std::vector<LogicalSize> expected{
        {751, 1068}, {568, 800},  {800, 568},  {550, 800},   {800, 550},   {525, 1208}, {1208, 525},
        {890, 626},  {626, 890},  {1335, 939}, {939, 1335},  {667, 939},   {939, 667},  {654, 952},
        {952, 654},  {618, 1421}, {1421, 618}, {1426, 1003}, {1003, 1426}, {713, 1003}, {1003, 713},
        {699, 1017}, {1017, 699}, {660, 1518}, {1518, 660}};
    EXPECT_EQ(modes, expected);
    EXPECT_EQ(ModePlanner::orderedPlanners(planners).size(), 4u);
}

}  // namespace
}  // namespace duvela
