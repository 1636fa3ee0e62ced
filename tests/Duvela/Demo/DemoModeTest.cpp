/*
 * Checks how command line arguments turn into the scene, seconds and screen height of a demo run,
 * and what canned devices and nicknames go with it. The parsing tests pass through one helper that
 * puts a program path first, then compare single fields of the result. Unusable text falls back to
 * a default for the seconds and to no value for the height.
 */
#include <gtest/gtest.h>

#include "Duvela/Demo/DemoMode.h"
#include "Duvela/Model/DemoData.h"

namespace duvela {
namespace {

DemoMode parsed(std::vector<std::string> arguments) {
    // The path stands where argv[0] would, so the flags under test begin at the second element.
    arguments.insert(arguments.begin(), "/usr/bin/duvela");
    return DemoMode::parse(arguments);
}

TEST(DemoMode, SceneIsTheFirstOccurrence) {
    EXPECT_EQ(parsed({"--ui-demo", "streaming", "--ui-demo", "welcome"}).scene, "streaming");
    EXPECT_EQ(parsed({"--ui-demo"}).scene, std::nullopt);
    EXPECT_EQ(parsed({"--ui-demo", ""}).scene, "");
    EXPECT_EQ(parsed({}).scene, std::nullopt);
}

TEST(DemoMode, Numbers) {
    struct Case {
        std::string text;
        double seconds;
    };
    // Finite values out of range are clamped: -3 gives 0 and 1e6 gives 86,400. Text that does not
    // parse as a whole, such as "2,5", is not cut to its readable part but gives the default 20,
    // as do inf, nan and 1e999, which overflows a double.
    const Case cases[] = {
        {"2.5", 2.5},  {" 5", 20}, {"5 ", 20},      {"", 20},    {"abc", 20}, {"3", 3},
        {"1e3", 1000}, {"+4", 4},  {"0x10", 16},    {"inf", 20}, {"nan", 20}, {"-infinity", 20},
        {"1e999", 20}, {"-3", 0},  {"1e6", 86'400}, {"2,5", 20}, {"\t1", 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed({"--ui-demo", "x", "--demo-seconds", c.text}).seconds, c.seconds)
            << "'" << c.text << "'";
    EXPECT_EQ(parsed({"--demo-seconds"}).seconds, 20);
    // The literal is split so that \0 does not swallow the 2 into one octal escape; the length 3
    // carries the text past its zero byte.
    EXPECT_EQ(DemoMode::number(std::string("1\0"
                                           "2",
                                           3)),
              std::nullopt);
}

TEST(DemoMode, ScreenHeightOnlyInDemoRunsAndAboveZero) {
    EXPECT_EQ(parsed({"--demo-screen-height", "700"}).screenHeight, std::nullopt);
    EXPECT_EQ(parsed({"--ui-demo", "settings-fit", "--demo-screen-height", "700"}).screenHeight,
              700.0);
    // Unlike the seconds, where -3 becomes 0, a height of zero or below is dropped rather than
    // clamped.
    EXPECT_EQ(parsed({"--ui-demo", "settings-fit", "--demo-screen-height", "0"}).screenHeight,
              std::nullopt);
    EXPECT_EQ(parsed({"--ui-demo", "settings-fit", "--demo-screen-height", "nan"}).screenHeight,
              std::nullopt);
    EXPECT_EQ(parsed({"--ui-demo", "settings-fit", "--demo-screen-height", "-5"}).screenHeight,
              std::nullopt);
}

TEST(DemoMode, ExpandsSettingsAndCannedData) {
    EXPECT_TRUE(parsed({"--ui-demo", "settings-fit-expanded-bottom"}).expandsSettings());
    EXPECT_TRUE(parsed({"--ui-demo", "settings-more-expanded"}).expandsSettings());
    EXPECT_FALSE(parsed({"--ui-demo", "settings-more"}).expandsSettings());
    EXPECT_FALSE(parsed({}).expandsSettings());

    ASSERT_EQ(DemoData::devices().size(), 2u);
    EXPECT_TRUE(DemoData::devices()[1].isViewOnly());
    EXPECT_EQ(DemoData::tetheredPeer().route, ConnectionRoute::tethering);
    const auto nick = DemoData::nicknames("devices-nickname-edit");
    EXPECT_EQ(nick.at(DemoData::devices()[0].id), "仕事の iPhone");
    EXPECT_TRUE(DemoData::nicknames("devices").empty());
    EXPECT_TRUE(DemoData::nicknames(std::nullopt).empty());
}

}  // namespace
}  // namespace duvela
