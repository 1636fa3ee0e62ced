/*
 * Checks how a Wi-Fi interface state becomes a name with a band and a power reading, and how band
 * texts and interface names are matched. The table hands its states to a fixed reader, so the
 * expected values do not hang on the machine's own radio.
 */
#include "DuvelaMacCore/WiFiBandCheck.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace duvela {
namespace {

using platform::FixedWiFiReader;
using platform::WiFiChannelBand;
using platform::WiFiInterfaceState;

TEST(WiFiBandCheck, ReadsTheMacWiFiOnlyWithANameAndAKnownBand) {
    struct Case {
        const char* name;
        std::optional<WiFiInterfaceState> state;
        std::optional<MacWiFi> wifi;
        std::optional<bool> power;
    };
    // Power is passed on whenever there is a state, even with an empty name or no channel. The
    // Wi-Fi value needs a non-empty name and one of the three known bands together.
    const std::vector<Case> cases = {
        {"no Wi-Fi", std::nullopt, std::nullopt, std::nullopt},
        {"2.4 GHz", WiFiInterfaceState{"wlan0", true, WiFiChannelBand::ghz2},
         MacWiFi{"wlan0", WiFiBand::ghz2}, true},
        {"5 GHz", WiFiInterfaceState{"wlan0", true, WiFiChannelBand::ghz5},
         MacWiFi{"wlan0", WiFiBand::ghz5}, true},
        {"6 GHz", WiFiInterfaceState{"wlp3s0", true, WiFiChannelBand::ghz6},
         MacWiFi{"wlp3s0", WiFiBand::ghz6}, true},
        {"no channel", WiFiInterfaceState{"wlan0", false, std::nullopt}, std::nullopt, false},
        {"no channel, radio on", WiFiInterfaceState{"wlan0", true, std::nullopt}, std::nullopt,
         true},
        {"unknown band", WiFiInterfaceState{"wlan0", true, WiFiChannelBand::unknown}, std::nullopt,
         true},
        {"no name", WiFiInterfaceState{"", true, WiFiChannelBand::ghz2}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const FixedWiFiReader reader(c.state);
        // Both entry points must give the same answer for one reader, so a change to one of them
        // alone fails here.
        EXPECT_EQ(MacWiFi::current(reader), c.wifi) << c.name;
        EXPECT_EQ(WiFiBandCheck::currentWiFi(reader), c.wifi) << c.name;
        EXPECT_EQ(WiFiBandCheck::powerState(reader), c.power) << c.name;
    }
}

TEST(WiFiBandCheck, BandRawValuesAreExact) {
    EXPECT_EQ(json::enumFromName<WiFiBand>("2.4"), WiFiBand::ghz2);
    EXPECT_EQ(json::enumFromName<WiFiBand>("5"), WiFiBand::ghz5);
    EXPECT_EQ(json::enumFromName<WiFiBand>("6"), WiFiBand::ghz6);
    // The whole text has to match: neither a unit suffix nor a bare prefix finds a band.
    EXPECT_EQ(json::enumFromName<WiFiBand>("2.4GHz"), std::nullopt);
    EXPECT_EQ(json::enumFromName<WiFiBand>("2"), std::nullopt);
    EXPECT_EQ(json::enumName(WiFiBand::ghz2), "2.4");
}

TEST(WiFiBandCheck, SameInterfaceNeedsBothNames) {
    EXPECT_TRUE(WiFiBandCheck::sameInterface("wlan0", "wlan0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface("wlan0", "eth0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface(std::nullopt, "wlan0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface("wlan0", std::nullopt));
    // Two empty optionals compare equal in C++, so a plain == would wrongly call two missing names
    // the same interface.
    EXPECT_FALSE(WiFiBandCheck::sameInterface(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace duvela
