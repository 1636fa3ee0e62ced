/*
 * Checks how ModelSettings turns loosely typed stored values into preferences and writes them
 * back. Each test fills an in-memory store with a dictionary, wraps it in a ModelSettings whose
 * second argument is the demo flag, and compares the typed reads with defaults or converted
 * values. Where writing or leaving data alone matters, the test looks at the store itself, so it
 * sees the kind that was kept and not only what a reader makes of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Duvela/Model/ModelSettings.h"
#include "Platform/Settings/MemorySettingsStore.h"

namespace duvela {
namespace {

using platform::MemorySettingsStore;
using platform::SettingValue;

std::shared_ptr<MemorySettingsStore> storeWith(SettingValue::Dictionary values) {
    return std::make_shared<MemorySettingsStore>(std::move(values));
}

TEST(ModelSettings, NewUserDefaults) {
    const ModelSettings s(storeWith({}), false);
    // These keys count as on when absent, which is what objectRead gives; boolRead, used for the
    // next key, gives false for an absent one.
    for (auto key : {"directConnect", "acceptOnLaunch", "smoothMotion", "acceptTouchInput",
                     "acceptKeyboardInput"})
        EXPECT_TRUE(s.objectRead(key)) << key;
    EXPECT_FALSE(s.boolRead("keepDisplayAwake"));
    EXPECT_EQ(s.lingerSeconds(), 30.0);
    EXPECT_EQ(s.textSize(), TextSizePreference::standard);
    EXPECT_EQ(s.quality(), StreamQuality::standard);
    EXPECT_EQ(s.placement(), std::nullopt);
    // Without any store the reads still have to give the same defaults as an empty one.
    const ModelSettings none(nullptr, false);
    EXPECT_TRUE(none.objectRead("directConnect"));
    EXPECT_EQ(none.lingerSeconds(), 30.0);
}

TEST(ModelSettings, WrongKindsReadAsDefaultsAndAreLeftAlone) {
    // Each entry has a wrong kind or an unknown name: "false" is a string, 0 is an integer and not
    // a bool, and "up" names no placement.
    const SettingValue::Dictionary stored{
        {"directConnect", "false"},   {"acceptOnLaunch", std::int64_t{0}},
        {"keepDisplayAwake", "true"}, {"lingerSeconds", "12"},
        {"textSize", "Large"},        {"quality", Bytes{'h', 'i'}},
        {"placement", "up"},          {"didShowWelcome", 1.0},
    };
    const auto store = storeWith(stored);
    const ModelSettings s(store, false);
    EXPECT_TRUE(s.objectRead("directConnect"));
    EXPECT_TRUE(s.objectRead("acceptOnLaunch"));
    EXPECT_FALSE(s.boolRead("keepDisplayAwake"));
    EXPECT_FALSE(s.boolRead("didShowWelcome"));
    EXPECT_EQ(s.lingerSeconds(), 30.0);
    EXPECT_EQ(s.textSize(), TextSizePreference::standard);
    EXPECT_EQ(s.quality(), StreamQuality::standard);
    EXPECT_EQ(s.placement(), std::nullopt);
    // Falling back to a default must not rewrite or delete the stored value.
    EXPECT_EQ(store->values(), stored);
}

TEST(ModelSettings, NumbersAndNames) {
    struct Case {
        SettingValue stored;
        double linger;
    };
    // Integers and doubles are both accepted, and zero is a real setting. Negative and huge
    // numbers fall back to 30, and so does a bool, which must not be read as 1.
    const Case cases[] = {
        {0.0, 0.0},    {std::int64_t{12}, 12.0},        {12.5, 12.5},         {-1.0, 30.0},
        {1e300, 30.0}, {std::int64_t{INT64_MAX}, 30.0}, {86'400.0, 86'400.0}, {true, 30.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelSettings(storeWith({{"lingerSeconds", c.stored}}), false).lingerSeconds(),
                  c.linger);

    EXPECT_EQ(ModelSettings(storeWith({{"textSize", "native"}}), false).textSize(),
              TextSizePreference::native);
    EXPECT_EQ(ModelSettings(storeWith({{"quality", "high"}}), false).quality(),
              StreamQuality::high);
    EXPECT_EQ(ModelSettings(storeWith({{"placement", "right"}}), false).placement(),
              PhonePlacement::right);
    EXPECT_EQ(ModelSettings(storeWith({{"placement", ""}}), false).placement(), std::nullopt);
    // Beyond what the clock's nanoseconds hold, a date reads as absent.
    for (const double seconds : {1e300, 9.3e9, -9.3e9, 5e10})
        EXPECT_EQ(ModelSettings(storeWith({{"acceptAfterRelaunchAt", seconds}}), false)
                      .date("acceptAfterRelaunchAt"),
                  std::nullopt)
            << seconds;
}

TEST(ModelSettings, WritersStoreTheirKindsUnlessDemo) {
    const auto store = storeWith({});
    ModelSettings s(store, false);
    s.setBool("directConnect", false);
    s.setReal("lingerSeconds", 12);
    s.setString("textSize", "large");
    s.setStrings("pointerNoticeDismissedDevices", {"A"});
    s.setDate("acceptAfterRelaunchAt", ModelSettings::Date(std::chrono::seconds(100)));
    // This is a copy taken before the remove below, so the later check has to ask the store again.
    const auto values = store->values();
    EXPECT_EQ(values.at("directConnect"), SettingValue(false));
    EXPECT_EQ(values.at("lingerSeconds"), SettingValue(12.0));
    EXPECT_EQ(values.at("textSize"), SettingValue("large"));
    EXPECT_EQ(values.at("pointerNoticeDismissedDevices"), SettingValue::strings({"A"}));
    EXPECT_EQ(s.date("acceptAfterRelaunchAt"), ModelSettings::Date(std::chrono::seconds(100)));
    s.remove("textSize");
    EXPECT_FALSE(store->values().contains("textSize"));

    // In demo mode neither a write nor a remove may reach the store: the old entry stays and no
    // new one appears.
    const auto demoStore = storeWith({{"textSize", "large"}});
    ModelSettings demo(demoStore, true);
    demo.setBool("directConnect", false);
    demo.remove("textSize");
    EXPECT_EQ(demoStore->values(), (SettingValue::Dictionary{{"textSize", "large"}}));
}

}  // namespace
}  // namespace duvela
