// The stored settings that `duvela` gives the engine, read as the application reads them.
#include <gtest/gtest.h>

#include "Platform/Settings/MemorySettingsStore.h"
#include "app/StoredSettings.h"

namespace duvela {
namespace {

using platform::MemorySettingsStore;
using platform::SettingValue;

// Checks the path from a settings store to the engine's options in two steps: a read turns the
// stored values into a StoredSettings, and applying that to an EngineOptions, together with
// whether a phone is paired, gives the options. The first test fixes the result for an empty
// store. The second changes one key at a time and looks at the field that key governs, so a
// changed default usually has to be changed in both tests.
TEST(StoredSettings, NothingStoredGivesTheDefaultsWithInputOn) {
    const auto read = StoredSettings::read(MemorySettingsStore());
    EXPECT_EQ(read, StoredSettings{});
    const auto options = read.applied(EngineOptions{}, true);
    EXPECT_TRUE(options.acceptPointerInput);
    EXPECT_TRUE(options.acceptKeyboardInput);
    // The switch and its effect are separate fields: this one holds the stored choice, while
    // peerToPeer also needs a paired phone, the second argument above.
    EXPECT_EQ(options.directConnectSetting, true);
    EXPECT_TRUE(options.peerToPeer);
    EXPECT_EQ(options.lingerS, 30.0);
    EXPECT_EQ(options.textSize, TextSizePreference::standard);
    EXPECT_EQ(options.quality, StreamQuality::standard);
    EXPECT_EQ(options.placement, std::nullopt);
    EXPECT_FALSE(options.textSizePending);
    EXPECT_FALSE(options.logRemoteFrames);
    // These two are checked on the read settings themselves, not on the engine's options.
    EXPECT_FALSE(read.keepDisplayAwake);
    EXPECT_FALSE(read.keyboardPostToPid);
    // Without a paired phone no direct connection is offered, whatever the switch says.
    EXPECT_FALSE(read.applied(EngineOptions{}, false).peerToPeer);
}

TEST(StoredSettings, EachStoredValueIsReadByItsKindAndAWrongKindGivesTheDefault) {
    struct Case {
        const char* key;
        SettingValue stored;
        // Takes both results because some keys show in the engine's options and others only in the
        // stored settings.
        std::function<bool(const EngineOptions&, const StoredSettings&)> holds;
    };
    using O = const EngineOptions&;
    using S = const StoredSettings&;
    // A zero means different things by key: acceptTouchInput stored as 0 leaves input on,
    // logRemoteFrames as 0 stays off, and lingerSeconds as 0.0 is a real value, not a request for
    // the default 30.
    const Case cases[] = {
        // The on-switches: only a stored false turns them off.
        {"acceptTouchInput", false, [](O o, S) { return !o.acceptPointerInput; }},
        {"acceptTouchInput", "false", [](O o, S) { return o.acceptPointerInput; }},
        {"acceptTouchInput", 0, [](O o, S) { return o.acceptPointerInput; }},
        {"acceptKeyboardInput", false, [](O o, S) { return !o.acceptKeyboardInput; }},
        {"acceptKeyboardInput", Bytes{0}, [](O o, S) { return o.acceptKeyboardInput; }},
        {"directConnect", false,
         [](O o, S) { return o.directConnectSetting == false && !o.peerToPeer; }},
        {"directConnect", "false", [](O o, S) { return o.directConnectSetting == true; }},
        // Numbers as they are, anything else the default.
        {"lingerSeconds", 0.0, [](O o, S) { return o.lingerS == 0.0; }},
        {"lingerSeconds", 45, [](O o, S) { return o.lingerS == 45.0; }},
        {"lingerSeconds", 12.5, [](O o, S) { return o.lingerS == 12.5; }},
        {"lingerSeconds", "60", [](O o, S) { return o.lingerS == 30.0; }},
        {"lingerSeconds", true, [](O o, S) { return o.lingerS == 30.0; }},
        // Names exactly, case included.
        {"textSize", "large", [](O o, S) { return o.textSize == TextSizePreference::large; }},
        {"textSize", "Large", [](O o, S) { return o.textSize == TextSizePreference::standard; }},
        {"textSize", 1, [](O o, S) { return o.textSize == TextSizePreference::standard; }},
        {"quality", "high", [](O o, S) { return o.quality == StreamQuality::high; }},
        {"quality", "best", [](O o, S) { return o.quality == StreamQuality::standard; }},
        {"placement", "left", [](O o, S) { return o.placement == PhonePlacement::left; }},
        {"placement", "right", [](O o, S) { return o.placement == PhonePlacement::right; }},
        {"placement", "top", [](O o, S) { return !o.placement; }},
        {"placement", SettingValue::Array{}, [](O o, S) { return !o.placement; }},
        // The off-switches: a true or a number other than zero turns them on.
        {"keepDisplayAwake", true, [](O, S s) { return s.keepDisplayAwake; }},
        {"keepDisplayAwake", 1, [](O, S s) { return s.keepDisplayAwake; }},
        {"keepDisplayAwake", "yes", [](O, S s) { return !s.keepDisplayAwake; }},
        {"textSizePending", true, [](O o, S) { return o.textSizePending; }},
        {"logRemoteFrames", true, [](O o, S) { return o.logRemoteFrames; }},
        {"logRemoteFrames", 0, [](O o, S) { return !o.logRemoteFrames; }},
        {"keyboardPostToPid", true, [](O, S s) { return s.keyboardPostToPid; }},
    };
    // Counted by index because keys repeat: the key alone would not tell which row failed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A new store for each row keeps an earlier row's value from deciding a later one.
        MemorySettingsStore store;
        // A refused write would leave the default in place, and the rows that expect the default
        // would then pass without testing anything.
        ASSERT_TRUE(store.set(c.key, c.stored).has_value());
        const auto read = StoredSettings::read(store);
        // Paired is true here so that the directConnect row stored as false proves the switch:
        // without a phone peerToPeer would be false anyway.
        EXPECT_TRUE(c.holds(read.applied(EngineOptions{}, true), read))
            << "case " << i << ": " << c.key;
    }
}

}  // namespace
}  // namespace duvela
