/*
 * Checks how a Wi-Fi interface reading becomes a MacWiFi, and how that value, a peer's interface
 * name and the connection route together give a slow or uncertain verdict. The readings come from
 * a FixedWiFiReader built around a chosen state, while the name and verdict tests pass their
 * values in directly. The two table tests print the case's name when an expectation fails. The
 * last test joins both halves by feeding a reading into the verdict. The tests share no state, so
 * their order does not matter.
 */
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace duvela {
namespace {

using platform::FixedWiFiReader;
using platform::WiFiChannelBand;
using platform::WiFiInterfaceState;

// A MacWiFi needs both a non-empty name and a known band, but the power reading needs neither.
// With an unknown band the result is no MacWiFi and power true.
TEST(WiFiBandCheck, ReadsTheMacWiFiOnlyWithANameAndAKnownBand) {
    struct Case {
        const char* name;
        std::optional<WiFiInterfaceState> state;
        std::optional<MacWiFi> wifi;
        // Three answers: nullopt when there is no interface state, otherwise the state's own
        // on/off flag. False is therefore a real reading and not the same as nothing.
        std::optional<bool> power;
    };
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
        EXPECT_EQ(MacWiFi::current(reader), c.wifi) << c.name;
        // The helper must agree with MacWiFi::current for each state, so both are held to the same
        // expected value.
        EXPECT_EQ(WiFiBandCheck::currentWiFi(reader), c.wifi) << c.name;
        EXPECT_EQ(WiFiBandCheck::powerState(reader), c.power) << c.name;
    }
}

TEST(WiFiBandCheck, BandRawValuesAreExact) {
    EXPECT_EQ(json::enumFromName<WiFiBand>("2.4"), WiFiBand::ghz2);
    EXPECT_EQ(json::enumFromName<WiFiBand>("5"), WiFiBand::ghz5);
    EXPECT_EQ(json::enumFromName<WiFiBand>("6"), WiFiBand::ghz6);
    // The whole text has to match: neither a unit suffix nor the shortened "2" is accepted as the
    // 2.4 GHz band.
    EXPECT_EQ(json::enumFromName<WiFiBand>("2.4GHz"), std::nullopt);
    EXPECT_EQ(json::enumFromName<WiFiBand>("2"), std::nullopt);
    EXPECT_EQ(json::enumName(WiFiBand::ghz2), "2.4");
}

TEST(WiFiBandCheck, SameInterfaceNeedsBothNames) {
    EXPECT_TRUE(WiFiBandCheck::sameInterface("wlan0", "wlan0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface("wlan0", "eth0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface(std::nullopt, "wlan0"));
    EXPECT_FALSE(WiFiBandCheck::sameInterface("wlan0", std::nullopt));
    // Two missing names do not count as equal, although comparing two empty optionals with ==
    // would give true.
    EXPECT_FALSE(WiFiBandCheck::sameInterface(std::nullopt, std::nullopt));
}

// On 2.4 GHz a matching interface name settles the verdict: slow and certain, even on route
// "other". Without a match the route decides: Wi-Fi gives slow but uncertain, while cable, direct
// and tethering give not slow. So wlan0 against wlan1 over Wi-Fi is slow and uncertain, and wlan0
// against eth0 over cable is neither.
TEST(WiFiBandCheck, SlowOnlyOverTheMacsOwnTwoPointFourGigahertzWiFi) {
    const MacWiFi slowBand{"wlan0", WiFiBand::ghz2};
    struct Case {
        const char* name;
        std::optional<MacWiFi> wifi;
        std::optional<std::string_view> peerInterface;
        ConnectionRoute route;
        bool slow;
        // Set in this table only together with slow: it marks a verdict that rests on the route
        // because the names did not match.
        bool uncertain;
    };
    const std::vector<Case> cases = {
        {"no Wi-Fi", std::nullopt, "wlan0", ConnectionRoute::wifi, false, false},
        {"5 GHz, same interface", MacWiFi{"wlan0", WiFiBand::ghz5}, "wlan0", ConnectionRoute::wifi,
         false, false},
        {"6 GHz, Wi-Fi route", MacWiFi{"wlan0", WiFiBand::ghz6}, "eth0", ConnectionRoute::wifi,
         false, false},
        {"2.4 GHz, same interface", slowBand, "wlan0", ConnectionRoute::wifi, true, false},
        {"2.4 GHz, same interface whatever the route", slowBand, "wlan0", ConnectionRoute::other,
         true, false},
        {"2.4 GHz, other interface, Wi-Fi route", slowBand, "wlan1", ConnectionRoute::wifi, true,
         true},
        {"2.4 GHz, other interface, cable", slowBand, "eth0", ConnectionRoute::cable, false, false},
        {"2.4 GHz, other interface, direct link", slowBand, "p2p0", ConnectionRoute::direct, false,
         false},
        {"2.4 GHz, no interface name, Wi-Fi route", slowBand, std::nullopt, ConnectionRoute::wifi,
         true, true},
        {"2.4 GHz, no interface name, hotspot", slowBand, std::nullopt, ConnectionRoute::tethering,
         false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WiFiBandCheck::isSlow(c.wifi, c.peerInterface, c.route), c.slow) << c.name;
        EXPECT_EQ(WiFiBandCheck::isUncertain(c.wifi, c.peerInterface, c.route), c.uncertain)
            << c.name;
    }
}

// The names match and the route is Wi-Fi, yet nothing is slow, because without a band currentWiFi
// yields no MacWiFi to judge. The radio still reads as on.
TEST(WiFiBandCheck, ChannelWithoutBandMakesNothingSlow) {
    const FixedWiFiReader reader(WiFiInterfaceState{"wlan0", true, std::nullopt});
    EXPECT_FALSE(
        WiFiBandCheck::isSlow(WiFiBandCheck::currentWiFi(reader), "wlan0", ConnectionRoute::wifi));
    EXPECT_EQ(WiFiBandCheck::powerState(reader), true);
}

}  // namespace
}  // namespace duvela
