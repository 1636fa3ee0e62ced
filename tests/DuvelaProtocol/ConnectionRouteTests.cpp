/*
 * Pins down how a connection is sorted into wifi, tethering, cable, direct or other, and how that
 * result travels as text and JSON. Detection takes an optional claim, the path's type and
 * interface, the peer address and the local addresses; the table fixes which of them wins when
 * they disagree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {
namespace {

TEST(ConnectionRoute, HotspotAddresses) {
    for (const char* yes : {"172.20.10.0", "172.20.10.1", "172.20.10.15"})
        EXPECT_TRUE(ConnectionRoute::isHotspotAddress(yes)) << yes;
    // The last part must be a plain decimal from 0 to 15, without leading zero, sign, blank or
    // further dot. So 16 is the first number out of range, and "01" fails although its value would
    // fit.
    for (const char* no : {"172.20.10.16", "172.20.10.01", "172.20.10.", "172.20.10.1.5",
                           "172.020.10.1", "172.20.11.1", "172.20.10.+1", "172.20.10.-0",
                           "172.20.10.1 ", "172.20.10.0015", "", "fe80::1"})
        EXPECT_FALSE(ConnectionRoute::isHotspotAddress(no)) << no;
}

TEST(ConnectionRoute, DetectionWeighsThePathAndThePhonesClaim) {
    using R = ConnectionRoute;
    const std::vector<std::string> none;
    // The hotspot address stands second, so looking at the first local address alone would miss
    // it.
    const std::vector<std::string> hotspotLocal{"10.0.0.2", "172.20.10.3"};
    struct Case {
        const char* name;
        std::optional<std::string_view> claim, type, interface, peer;
        // A reference, so the two address lists above must outlive the table.
        const std::vector<std::string>& locals;
        R expected;
    };
    // Without a usable claim, a hotspot address is weighed first, then the awdl or llw interface,
    // then the type. A claim of wifi or other still yields to a hotspot address, but claimed wifi
    // beats awdl0. A claim in the wrong case or with an unknown word counts as no claim.
    const Case cases[] = {
        {"awdl interface", {}, "wifi", "awdl0", "fe80::1", none, R::direct},
        {"llw interface", {}, "other", "llw0", "10.0.0.5", none, R::direct},
        {"hotspot peer beats awdl", {}, "wifi", "awdl0", "172.20.10.2", none, R::tethering},
        {"hotspot peer over wifi", {}, "wifi", "en0", "172.20.10.2", none, R::tethering},
        {"hotspot local address", {}, "wifi", "en0", "192.168.1.4", hotspotLocal, R::tethering},
        {"plain wifi", {}, "wifi", "en0", "192.168.1.4", none, R::wifi},
        {"nothing known", {}, {}, {}, {}, none, R::other},
        {"claim cable over wifi", "cable", "wifi", "en0", "192.168.1.4", none, R::cable},
        {"claim direct", "direct", "wifi", "en0", "192.168.1.4", none, R::direct},
        {"claim wifi with hotspot local", "wifi", "wifi", "en0", "10.0.0.9", hotspotLocal,
         R::tethering},
        {"claim other with hotspot peer", "other", "wifi", "en0", "172.20.10.2", none,
         R::tethering},
        {"claim other over wifi", "other", "wifi", "en0", "192.168.1.4", none, R::other},
        {"claim wifi over awdl", "wifi", "wifi", "awdl0", "fe80::1", none, R::wifi},
        {"capitalised claim ignored", "Cable", "wifi", "en0", "192.168.1.4", none, R::wifi},
        {"unknown claim ignored", "bluetooth", {}, {}, {}, none, R::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::detect(c.claim, c.type, c.interface, c.peer, c.locals), c.expected) << c.name;

    EXPECT_EQ(R::fromPath("wiredEthernet", "en5", "10.0.0.2", none), R::other);
    // Here the wired type outranks the hotspot peer address; with type wifi the same peer gives
    // tethering.
    EXPECT_EQ(R::fromOwnPath("wiredEthernet", "en5", "172.20.10.2", none), R::cable);
    EXPECT_EQ(R::fromOwnPath("wifi", "en0", "172.20.10.2", none), R::tethering);
}

TEST(ConnectionRoute, WireValues) {
    for (auto route : {ConnectionRoute::wifi, ConnectionRoute::tethering, ConnectionRoute::cable,
                       ConnectionRoute::direct, ConnectionRoute::other}) {
        const ConnectionRoute r = route;
        EXPECT_EQ(ConnectionRoute::fromRawValue(r.rawValue()), r);
        EXPECT_EQ(ConnectionRoute::decodeJSON(r.encodeJSON()), r);
    }
    EXPECT_EQ(ConnectionRoute(ConnectionRoute::tethering).rawValue(), "tethering");
    EXPECT_FALSE(ConnectionRoute::fromRawValue("WIFI").has_value());
    // Where fromRawValue returns nothing, decodeJSON throws, for an unknown word as well as for a
    // value that is no string.
    EXPECT_THROW(ConnectionRoute::decodeJSON(json::Value("usb")), json::JSONDecodingFailure);
    EXPECT_THROW(ConnectionRoute::decodeJSON(json::Value(1)), json::JSONDecodingFailure);
}

}  // namespace
}  // namespace duvela
