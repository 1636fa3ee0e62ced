/*
 * Checks the values a virtual display configuration derives from a preset: its name, its identity
 * numbers, the modes it asks for and its pixel limits. It also fixes the texts that presets and
 * raw settings are parsed from and the wording of the errors. The tests work on plain values, with
 * no display or queue.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"

namespace duvela {
namespace {

TEST(VirtualDisplayConfig, PresetsCarryTheirIdentity) {
    auto c = VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                          ModeUnits::points, 220);
    EXPECT_EQ(c.name, "Duvela 1068x751");
    EXPECT_EQ(c.logicalWidth, 1068);
    EXPECT_EQ(c.logicalHeight, 751);
    EXPECT_EQ(c.vendorID, 31354u);
    EXPECT_EQ(c.productID, 259u);
    EXPECT_EQ(c.serialNumber, 3u);
    EXPECT_TRUE(c.extraModes.empty());
    EXPECT_FALSE(c.experimentalRefreshDeadline);

    auto p = VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::portrait, 2, 60,
                                          ModeUnits::points, 220);
    EXPECT_EQ(p.name, "Duvela 751x1068");
    EXPECT_EQ(p.logicalWidth, 751);
    EXPECT_EQ(p.productID, 260u);
    EXPECT_EQ(p.serialNumber, 4u);
    // A serial number given explicitly replaces the derived one, while the product number still
    // follows size and orientation.
    auto s = VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                          ModeUnits::points, 220, 7);
    EXPECT_EQ(s.serialNumber, 7u);
    EXPECT_EQ(s.productID, 259u);
    EXPECT_EQ(DisplayIdentityPlanner::presetIndex(DisplayOrientation::portrait, 1000, 700), 2u);
    EXPECT_EQ(DisplayIdentityPlanner::presetIndex(DisplayOrientation::landscape, 1335, 939), 5u);
}

TEST(VirtualDisplayConfig, DerivedModesAndLimits) {
    auto c = VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                          ModeUnits::points, 220);
    // The base size repeats here and 1400 by 600 comes twice. The requested modes keep the first
    // of each, with the base in front, while the log lists the four extras as given. The two
    // limits may come from different modes: 1400 * 2 = 2800 wide, but 751 * 2 = 1502 high.
    c.extraModes = {{1068, 751}, {1400, 600}, {1400, 600}, {890, 626}};
    EXPECT_EQ(c.requestedModes(), (std::vector<LogicalSize>{{1068, 751}, {1400, 600}, {890, 626}}));
    EXPECT_EQ(c.maxPixelsWide(), 2800);
    EXPECT_EQ(c.maxPixelsHigh(), 1502);
    EXPECT_TRUE(c.allModesEven());
    auto fields = c.logFields();
    const auto* extra = fields.asObject()->at("extra_modes").asArray();
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->size(), 4u);
    EXPECT_EQ(fields.asObject()->size(), 16u);
    EXPECT_TRUE(fields.asObject()->at("experimental_refresh_deadline").isNull());

    // Doubling makes any size even, so only at scale 1 does the odd height of 751 show.
    c.scale = 1;
    EXPECT_FALSE(c.allModesEven());
    EXPECT_FALSE(c.mainPixelsEven());
}

TEST(VirtualDisplayConfig, PresetTextsAndErrorDescriptions) {
    // Matching is exact: case and spaces count, and a well-formed size that is not a preset is
    // refused as well.
    EXPECT_EQ(ResolutionPreset::parse("1068x751"), (ResolutionPreset{1068, 751}));
    EXPECT_FALSE(ResolutionPreset::parse("1068X751"));
    EXPECT_FALSE(ResolutionPreset::parse(" 1068x751"));
    EXPECT_FALSE(ResolutionPreset::parse("1000x700"));
    EXPECT_EQ(VirtualDisplayError::creationFailed("作成を試していない").description(),
              "作成失敗: 作成を試していない");
    EXPECT_EQ(VirtualDisplayError::unavailable("x").description(), "利用不可: x");
    EXPECT_EQ(VirtualDisplayError::applySettingsFailed("y").description(), "設定の適用に失敗: y");
    EXPECT_EQ(displayOrientationFromRaw("portrait"), DisplayOrientation::portrait);
    EXPECT_FALSE(modeUnitsFromRaw("Points"));
}

}  // namespace
}  // namespace duvela
