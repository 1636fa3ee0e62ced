/*
 * Checks how raw system facts become a battery reading and a snapshot for the log. Each test fills
 * a FixedSystemFacts by hand and passes it to SystemInfo, so the expected values do not depend on
 * the machine running the tests.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Diagnostics/SystemInfo.h"

namespace duvela {
namespace {

using platform::PowerSourceDescription;

TEST(SystemInfo, BatteryOnlyWhileOnTheInternalBattery) {
    platform::FixedSystemFacts facts;
    EXPECT_FALSE(SystemInfo::battery(facts));
    PowerSourceDescription battery{"InternalBattery", "Battery Power", 40, 80, -900, 12000};
    // The UPS comes first and is also on battery power, so a search that took the first such
    // source would fail. The percentage is 40 of 80, hence 50.
    facts.sources =
        std::vector<PowerSourceDescription>{{"UPS", "Battery Power", 1, 1, 1, 1}, battery};
    EXPECT_EQ(SystemInfo::battery(facts), (SystemInfo::BatteryReading{-900, 12000, 50}));
    (*facts.sources)[1].powerSourceState = "AC Power";
    EXPECT_FALSE(SystemInfo::battery(facts));
    (*facts.sources)[1].powerSourceState.reset();
    EXPECT_FALSE(SystemInfo::battery(facts));
    // With a maximum of 0 there is no percentage to compute, but current and voltage are still
    // reported.
    battery.maxCapacity = 0;
    facts.sources = std::vector<PowerSourceDescription>{battery};
    EXPECT_EQ(SystemInfo::battery(facts), (SystemInfo::BatteryReading{-900, 12000, std::nullopt}));
    EXPECT_EQ((SystemInfo::BatteryReading{std::nullopt, 11000, std::nullopt}).logFields(),
              JSONValue::object({{"ma", nullptr}, {"mv", 11000}, {"pct", nullptr}}));
}

TEST(SystemInfo, SnapshotNamesAndAbsentValues) {
    platform::FixedSystemFacts facts;
    facts.model = "Example Laptop 14";
    facts.memoryBytes = (15ull << 30) + (1ull << 29);  // 15.5 GiB rounds away from zero
    // 7 has no thermal name and becomes "unknown", whereas 2 is "serious".
    facts.thermal = 7;
    auto snapshot = SystemInfo::snapshot(facts);
    EXPECT_EQ(snapshot.size(), 11u);
    EXPECT_EQ(snapshot.at("hw_model"), JSONValue("Example Laptop 14"));
    // An unset fact keeps its key in the snapshot and holds null.
    EXPECT_TRUE(snapshot.at("cpu").isNull());
    EXPECT_EQ(snapshot.at("memory_gb"), JSONValue(16.0));
    EXPECT_EQ(snapshot.at("thermal_state"), JSONValue("unknown"));
    EXPECT_TRUE(snapshot.at("clamshell_closed_unofficial").isNull());
    EXPECT_EQ(snapshot.at("build"), JSONValue("release"));
    EXPECT_EQ(SystemInfo::thermalStateName(2), "serious");
    EXPECT_EQ(DeviceNames::displayName(""), "iPhone");
    EXPECT_EQ(DeviceNames::displayName("Aki's phone"), "Aki's phone");
}

}  // namespace
}  // namespace duvela
