/*
 * Runs the display and window diagnostics against a scripted display system, so that modes,
 * failures and window positions can be set exactly. Each test adds displays, changes their facts
 * through the displays list, and checks the answer or the state left in the system. The list
 * follows the order of the addHost calls, so index 0 is display 1.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "Platform/Display/ScriptedDisplaySystem.h"

namespace duvela {
namespace {

using platform::DisplayModeFacts;

TEST(DisplayProbe, InfoAndLogFields) {
    platform::ScriptedDisplaySystem system;
    system.addHost(1, {0, 0, 1440, 900});
    system.addHost(2, {1440, 0, 1000, 800});
    system.displays[1].facts.currentMode.reset();
    // With this vendor value display 2 is reported as one of Duvela's own, and its serial stays in
    // the redacted fields. Display 1 has a serial as well, but there it must be left out.
    system.displays[1].facts.vendor = 31354;
    system.displays[1].facts.serial = 4;
    system.displays[0].facts.serial = 77;
    EXPECT_EQ(DisplayProbe::onlineDisplayIDs(system), (std::vector<std::uint32_t>{1, 2}));
    // Without a current mode the size and refresh rate read as zero instead of failing.
    auto noMode = DisplayProbe::info(system, 2);
    EXPECT_EQ(noMode.modeWidth, 0);
    EXPECT_EQ(noMode.refreshRate, 0);
    EXPECT_EQ(noMode.redactedLogFields().asObject()->at("serial"), JSONValue(4));
    EXPECT_EQ(noMode.logFields().asObject()->at("duvela"), JSONValue(true));
    auto host = DisplayProbe::info(system, 1);
    EXPECT_TRUE(host.isMain);
    EXPECT_FALSE(host.redactedLogFields().asObject()->contains("serial"));
    // The full log form is pinned by its number of fields, so adding or removing one means
    // changing this figure.
    EXPECT_EQ(host.logFields().asObject()->size(), 17u);
    // Ids that no display has still give an answer: the mode is zero and the id asked for is kept.
    EXPECT_EQ(DisplayProbe::info(system, 0).modeWidth, 0);
    EXPECT_EQ(DisplayProbe::info(system, 99).id, 99u);
    system.onlineQueryFails = true;
    EXPECT_TRUE(DisplayProbe::allDisplays(system).empty());
}

TEST(DisplayModeControl, SelectsTheFirstModeWithinHalfAHertz) {
    platform::ScriptedDisplaySystem system;
    system.addHost(1, {0, 0, 1440, 900});
    auto mode = [](double rate, std::uint64_t id) {
        return DisplayModeFacts{1440, 900, 1440, 900, rate, true, id};
    };
    // 60.5 is exactly half a hertz away and is passed over, so the bound itself is excluded. 59.94
    // is then the first match and wins, although an exact 60 follows later in the list.
    system.displays[0].modes = {mode(60.5, 1), mode(59.94, 2), mode(0, 3), mode(60, 4)};
    EXPECT_EQ(DisplayModeControl::select(system, 1, 1440, 900, 1440, 900, true, 60.0), 0);
    EXPECT_EQ(system.displays[0].facts.currentMode->modeID, 2u);
    // A mode that reports 0 Hz is accepted for the requested 60 when no rate before it fits.
    system.displays[0].modes = {mode(60.5, 1), mode(0, 3)};
    EXPECT_EQ(DisplayModeControl::select(system, 1, 1440, 900, 1440, 900, true, 60.0), 0);
    EXPECT_EQ(system.displays[0].facts.currentMode->modeID, 3u);
    system.displays[0].modes = {mode(60.5, 1)};
    // No fitting mode gives an empty result, which differs from a result that holds an error code.
    EXPECT_FALSE(DisplayModeControl::select(system, 1, 1440, 900, 1440, 900, true, 60.0));
    system.setModeError = platform::DisplayError::cannotComplete;
    // Without a requested rate 60.5 is acceptable, so the call gets as far as setting the mode and
    // returns the scripted error as its number.
    EXPECT_EQ(DisplayModeControl::select(system, 1, 1440, 900, 1440, 900, true, {}), 1004);
    EXPECT_EQ(DisplayModeControl::modeList(system, 1)[0], JSONValue::object({{"w", 1440},
                                                                             {"h", 900},
                                                                             {"pw", 1440},
                                                                             {"ph", 900},
                                                                             {"refresh", 60.5},
                                                                             {"usable", true}}));
}

TEST(DisplayModeControl, WaitPumpingEvents) {
    int pumped = 0;
    auto pump = [&](double) { ++pumped; };
    // The condition is tested before the first pump, so one that already holds costs no waiting.
    // With a limit of zero and a condition that stays false, the result is empty.
    auto at = DisplayModeControl::waitPumpingEvents(
        1.0, 0.01, [] { return true; }, pump);
    ASSERT_TRUE(at);
    EXPECT_LT(*at, 0.5);
    EXPECT_EQ(pumped, 0);
    EXPECT_FALSE(DisplayModeControl::waitPumpingEvents(
        0.0, 0.01, [] { return false; }, pump));
}

TEST(WindowProbe, PlacesWindowsOnTheDisplayWithTheLargestOverlap) {
    platform::ScriptedDisplaySystem system;
    system.addHost(1, {0, 0, 1000, 1000});
    system.addHost(2, {1000, 0, 1000, 1000});
    system.addHost(3, {3000, 0, 1000, 1000});
    system.displays[2].facts.active = false;
    // Window 10 spans x 900 to 1200, so it covers 10,000 units of display 1 and 20,000 of display
    // 2. Window 11 covers 5,000 of each. Window 12 differs by its value 25 and is left out, so the
    // third placement is window 13, which lies only on the inactive display and gets none.
    system.windows = {{10, 100, "Editor", 0, {900, 0, 300, 100}},
                      {11, 101, std::nullopt, 0, {950, 0, 100, 100}},
                      {12, 102, "Panel", 25, {0, 0, 100, 30}},
                      {13, 103, "Far", 0, {3100, 0, 100, 100}}};
    auto placements = WindowProbe::placements(system, std::nullopt);
    ASSERT_EQ(placements.size(), 3u);
    EXPECT_EQ(placements[0].displayID, 2u);
    EXPECT_EQ(placements[1].window.owner, "?");
    EXPECT_EQ(placements[1].displayID, 1u);  // equal areas: the earlier display
    EXPECT_FALSE(placements[2].displayID);
}

}  // namespace
}  // namespace duvela
