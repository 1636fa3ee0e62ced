/*
 * Covers the two kinds of pairing link and the stored pairing record. PairingTicket is the version
 * 2 link with a token, PairingInfo the version 1 link with a key, and PairingCode reads either and
 * tells which it got. Most tests start from one good value or URL, change a single part and check
 * whether parsing still succeeds and what it yields. The shared Mac identifier and token at the
 * top are what the parsed results are compared with, so the text forms in the tests must stay in
 * step with them.
 */
#include <gtest/gtest.h>

#include "DuvelaProtocol/PairingCode.h"

namespace duvela {
namespace {

const std::string macID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
const Bytes token = [] {
    Bytes b(32);
    // The sum passes 255 at the seventh byte and wraps to 0x02. These bytes give Base64 text
    // containing both characters in which the URL and standard alphabets differ.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i * 3);
    return b;
}();

PairingTicket sampleTicket() {
    return PairingTicket(macID, "山田の MacBook Pro", token, {"10.0.0.5", "fe80::1%en0"}, 8443);
}

// A ticket URL with one item replaced (or removed, with an empty name).
std::string ticketURL(const std::string& replaceName = "", const std::string& item = "") {
    const std::string tokenText = "8PP2-fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSk0";  // `token`
    std::vector<std::pair<std::string, std::string>> items{{"v", "v=2"},
                                                           {"id", "id=" + macID},
                                                           {"n", "n=Mac%20mini"},
                                                           {"t", "t=" + tokenText},
                                                           {"a", "a=192.168.1.20"},
                                                           {"p", "p=8443"}};
    std::string url = "duvela://pair?";
    bool first = true;
    for (auto& [name, text] : items) {
        if (name == replaceName) {
            // Skipping the item before the separator is written keeps the URL well formed, even
            // when the first item is the one removed.
            if (item.empty()) continue;
            text = item;
        }
        url += (first ? "" : "&") + text;
        first = false;
    }
    return url;
}

TEST(PairingTicket, WritesTheVersionTwoURL) {
    const std::string url = sampleTicket().url();
    // Text is percent-encoded as UTF-8 with a space as %20, and the zone mark in the address
    // becomes %25, while colons and commas stay. The token uses the URL alphabet without padding.
    EXPECT_EQ(url,
              "duvela://pair?v=2&id=" + macID +
                  "&n=%E5%B1%B1%E7%94%B0%E3%81%AE%20MacBook%20Pro"
                  "&t=8PP2-fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSk0&a=10.0.0.5,fe80::1%25en0&p=8443");
    PairingTicket none = sampleTicket();
    none.hosts.clear();
    // With no addresses the item stays in the URL with an empty value.
    EXPECT_NE(none.url().find("&a=&p=8443"), std::string::npos);
    PairingTicket escaped = sampleTicket();
    escaped.name = "a&b=c#d%e+f";
    // The characters that separate items must be escaped inside a name. The plus is escaped as
    // well, and the name survives the round trip.
    EXPECT_NE(escaped.url().find("n=a%26b%3Dc%23d%25e%2Bf&"), std::string::npos);
    EXPECT_EQ(PairingTicket::parse(escaped.url())->name, escaped.name);
}

TEST(PairingTicket, ReadsBackWhatItWrote) {
    const auto read = PairingTicket::parse(sampleTicket().url());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sampleTicket());
    const auto code = PairingCode::parse(sampleTicket().url());
    ASSERT_TRUE(code && code->isTicket());
    EXPECT_EQ(*code->ticket(), sampleTicket());
    // The current version must not be reported as newer.
    EXPECT_FALSE(PairingCode::isNewerVersion(sampleTicket().url()));
}

TEST(PairingTicket, RefusesOrAcceptsURLs) {
    struct Case {
        const char* name;
        std::string url;
        bool accepted;
    };
    const std::string lowerID = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    const Case cases[] = {
        {"as written", ticketURL(), true},
        {"capital scheme and host", "DUVELA://PAIR?" + ticketURL().substr(14), true},
        {"other scheme", "https://pair?" + ticketURL().substr(14), false},
        {"other host", "duvela://pairs?" + ticketURL().substr(14), false},
        {"no authority", "duvela:pair?" + ticketURL().substr(14), false},
        {"query inside the fragment", "duvela://pair#x?" + ticketURL().substr(14), false},
        {"fragment after the query", ticketURL() + "#x?v=1", true},
        {"version 02", ticketURL("v", "v=02"), false},
        {"version 1", ticketURL("v", "v=1"), false},
        {"version 3", ticketURL("v", "v=3"), false},
        {"no version", ticketURL("v"), false},
        {"port twice", ticketURL() + "&p=8443", false},
        {"lower-case id", ticketURL("id", "id=" + lowerID), true},
        {"id without hyphens", ticketURL("id", "id=0A1B2C3D4E5F60718293A4B5C6D7E8F9"), false},
        {"token of 31 bytes", ticketURL("t", "t=8PP2-fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSg"),
         false},
        {"token of 33 bytes", ticketURL("t", "t=8PP2-fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSk1g"),
         false},
        {"standard alphabet token",
         ticketURL("t", "t=8PP2+fz/AgUICw4RFBcaHSAjJiksLzI1ODs+QURHSk0="), true},
        {"token with a stray character",
         ticketURL("t", "t=8PP2*fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSk0"), false},
        {"no token", ticketURL("t"), false},
        {"port 0", ticketURL("p", "p=0"), false},
        {"port 65536", ticketURL("p", "p=65536"), false},
        {"port not a number", ticketURL("p", "p=http"), false},
        {"no port", ticketURL("p"), false},
        {"port with a leading zero", ticketURL("p", "p=08443"), true},
        {"port with a plus", ticketURL("p", "p=%2B8443"), true},
        {"nine addresses",
         ticketURL("a",
                   "a=10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,"
                   "10.0.0.7,10.0.0.8,10.0.0.9"),
         false},
        {"nine addresses, one too long",
         ticketURL("a",
                   "a=10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5,10.0.0.6,10.0.0.7,"
                   "10.0.0.8," +
                       std::string(65, 'x')),
         true},
        {"space in the URL", ticketURL("n", "n=Mac mini"), false},
        {"broken escape", ticketURL("n", "n=Mac%2"), false},
        {"escape that is not UTF-8", ticketURL("n", "n=Mac%FF"), false},
    };
    for (const auto& c : cases) {
        const auto ticket = PairingTicket::parse(c.url);
        EXPECT_EQ(ticket.has_value(), c.accepted) << c.name << ": " << c.url;
        if (ticket) {
            // Accepted variants must give the same values as the plain URL; in particular, a
            // lower-case identifier comes back in capitals.
            EXPECT_EQ(ticket->macID, macID) << c.name;
            EXPECT_EQ(ticket->token, token) << c.name;
            EXPECT_EQ(ticket->port, 8443) << c.name;
        }
    }
    // A version above 2 is recognised as newer although parsing refuses it, which lets a caller
    // tell a newer code from an unreadable one. %2B12 decodes to +12 and counts as a number;
    // negative, non-numeric or missing versions do not count as newer.
    EXPECT_TRUE(PairingCode::isNewerVersion(ticketURL("v", "v=3")));
    EXPECT_TRUE(PairingCode::isNewerVersion(ticketURL("v", "v=%2B12")));
    EXPECT_FALSE(PairingCode::isNewerVersion(ticketURL("v", "v=-3")));
    EXPECT_FALSE(PairingCode::isNewerVersion(ticketURL("v", "v=three")));
    EXPECT_FALSE(PairingCode::isNewerVersion(ticketURL("v")));
    EXPECT_FALSE(PairingCode::parse(ticketURL("v", "v=3")).has_value());
}

TEST(PairingTicket, ReadsNamesAndAddresses) {
    // A missing name falls back to "Mac", and so does one made only of a space, a tab and the
    // blank-looking U+3164. Longer names are cut to 64 characters, and a plus stays a plus instead
    // of becoming a space.
    EXPECT_EQ(PairingTicket::parse(ticketURL("n"))->name, "Mac");
    EXPECT_EQ(PairingTicket::parse(ticketURL("n", "n=%20%09%E3%85%A4"))->name, "Mac");
    EXPECT_EQ(PairingTicket::parse(ticketURL("n", "n=" + std::string(70, 'm')))->name,
              std::string(64, 'm'));
    EXPECT_EQ(PairingTicket::parse(ticketURL("n", "n=a+b"))->name, "a+b");

    struct Case {
        std::string list;
        std::vector<std::string> hosts, others;
    };
    // Private addresses go to hosts and other usable IPv4 addresses to otherHosts. Empty entries,
    // loopback, the global IPv6 address, host names, first numbers 0 and 224, and a part with a
    // leading zero are left out without failing the ticket.
    const Case cases[] = {
        {"", {}, {}},
        {"10.0.0.1,,192.168.0.2", {"10.0.0.1", "192.168.0.2"}, {}},
        {"10.0.0.1,8.8.8.8,127.0.0.1,fe80::1%25en0,2001:db8::1,printer.local",
         {"10.0.0.1", "fe80::1%en0"},
         {"8.8.8.8"}},
        {"0.1.2.3,224.0.0.1,223.1.1.1,8.8.8.08", {}, {"223.1.1.1"}},
    };
    for (const auto& c : cases) {
        const auto ticket = PairingTicket::parse(ticketURL("a", "a=" + c.list));
        ASSERT_TRUE(ticket) << c.list;
        EXPECT_EQ(ticket->hosts, c.hosts) << c.list;
        EXPECT_EQ(ticket->otherHosts, c.others) << c.list;
    }
    // A ticket without the address item is still valid and simply has no hosts.
    EXPECT_TRUE(PairingTicket::parse(ticketURL("a"))->hosts.empty());
}

TEST(PairingTicket, PrivateAddresses) {
    // The accepted values mark the edges of the private and link-local ranges: 172.16 to 172.31,
    // and fe80 to febf for IPv6. Letter case and a zone suffix do not matter.
    for (const char* yes :
         {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.3.4", "fe80::1",
          "FE80::1", "fd00::1", "fc00::", "febf::1", "fe80::1%en0", "0fe80::1"})
        EXPECT_TRUE(PairingTicket::isPrivateAddress(yes)) << yes;
    // Just outside those ranges are 172.32 and fec0. Loopback, an IPv4 address mapped into IPv6, a
    // trailing space and malformed addresses also count as not private.
    for (const char* no :
         {"172.32.0.1", "192.169.0.1", "10.01.2.3", "10.1.2", "256.1.1.1", "::1", "2001:db8::1",
          "fe80::1 ", "", "fec0::1", "fe80", "10.1.2.3.4", "1fe80::1", "::ffff:10.0.0.1"})
        EXPECT_FALSE(PairingTicket::isPrivateAddress(no)) << no;
}

TEST(PairingInfo, DirectFormURLAndJSON) {
    PairingInfo info;
    info.macID = macID;
    info.name = "Mac";
    info.key = token;
    info.hosts = {"192.168.1.20"};
    info.port = 9000;
    const std::string url = info.url();
    EXPECT_TRUE(url.starts_with("duvela://pair?v=1&id="));
    // The version 1 link carries the key under k, where a ticket has t for its token.
    EXPECT_NE(url.find("&k=8PP2-fz_AgUICw4RFBcaHSAjJiksLzI1ODs-QURHSk0&"), std::string::npos);
    EXPECT_EQ(PairingInfo::parse(url), info);
    // The forms do not mix: the ticket parser refuses a version 1 link, and PairingCode reads it
    // as the direct form.
    EXPECT_FALSE(PairingTicket::parse(url).has_value());
    const auto code = PairingCode::parse(url);
    ASSERT_TRUE(code && !code->isTicket());
    EXPECT_EQ(*code->direct(), info);

    // Device fields are never written into the URL.
    PairingInfo withDevice = info;
    withDevice.deviceID = "phone-1";
    withDevice.deviceSecret = token;
    withDevice.linkKey = true;
    EXPECT_EQ(withDevice.url(), url);

    const auto json = info.encodeJSON();
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    // Unset device fields leave no keys behind. In JSON the key uses the standard Base64 alphabet
    // with padding, unlike in the URL.
    EXPECT_EQ(keys, (std::vector<std::string>{"hosts", "key", "macID", "name", "port"}));
    EXPECT_EQ(json["key"], "8PP2+fz/AgUICw4RFBcaHSAjJiksLzI1ODs+QURHSk0=");
    EXPECT_EQ(PairingInfo::decodeJSON(json), info);
    EXPECT_EQ(PairingInfo::decodeJSON(withDevice.encodeJSON()), withDevice);
    auto missing = json;
    missing.erase("port");
    // A missing port is an error, and so is an optional field of the wrong type; a null optional
    // field reads as unset, and unknown keys are ignored.
    EXPECT_THROW(PairingInfo::decodeJSON(missing), json::JSONDecodingFailure);
    auto wrongType = json;
    wrongType["linkKey"] = "yes";
    EXPECT_THROW(PairingInfo::decodeJSON(wrongType), json::JSONDecodingFailure);
    auto nulls = json;
    nulls["deviceID"] = nullptr;
    nulls["other"] = 1;
    EXPECT_EQ(PairingInfo::decodeJSON(nulls), info);
}

TEST(PairingInfo, DeviceSecretAndLinkSecret) {
    PairingInfo info;
    EXPECT_FALSE(info.hasDeviceSecret());
    info.deviceID = "phone-1";
    info.deviceSecret = token;
    EXPECT_TRUE(info.hasDeviceSecret());
    EXPECT_FALSE(info.linkSecret().has_value());  // no linkKey
    // An unset linkKey and an explicit false act alike: the device secret exists but is not
    // offered as a link secret.
    info.linkKey = false;
    EXPECT_FALSE(info.linkSecret().has_value());
    info.linkKey = true;
    EXPECT_EQ(info.linkSecret(), token);
    // A secret of 16 bytes does not count as a device secret, so linkKey alone cannot make it a
    // link secret.
    info.deviceSecret = Bytes(16, 1);
    EXPECT_FALSE(info.hasDeviceSecret());
    EXPECT_FALSE(info.linkSecret().has_value());
    info.deviceSecret = token;
    // The link secret also needs the device identifier, even with a full-length secret and linkKey
    // set.
    info.deviceID.reset();
    EXPECT_FALSE(info.linkSecret().has_value());
}

}  // namespace
}  // namespace duvela
