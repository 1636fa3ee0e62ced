/*
 * Pins small text and number rules: supported protocol versions, cleaning and composing app
 * version text, problem codes, and addresses typed by hand. The functions are called directly with
 * literal input, and input without a usable result is expected to give an empty optional or false.
 */
#include <gtest/gtest.h>

#include "DuvelaProtocol/AppVersionText.h"
#include "DuvelaProtocol/DuvelaProtocolInfo.h"
#include "DuvelaProtocol/MacProblemMarkMessage.h"
#include "DuvelaProtocol/ManualAddress.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {
namespace {

TEST(DuvelaProtocolInfo, VersionTestAndAppVersionCleaning) {
    // Zero is the one version refused here; 1 and the 8-bit maximum 255 both pass, so no upper
    // limit is applied.
    EXPECT_FALSE(DuvelaProtocolInfo::isSupported(0));
    for (int v : {1, 2, 255})
        EXPECT_TRUE(DuvelaProtocolInfo::isSupported(static_cast<std::uint8_t>(v)));

    using DuvelaProtocolInfo::cleanAppVersion;
    // Digits, letters, dots, parentheses and inner spaces pass unchanged.
    EXPECT_EQ(cleanAppVersion("1.4.2 (57)"), "1.4.2 (57)");
    EXPECT_EQ(cleanAppVersion("1.4\u00E9+b/2"), "1.4b2");
    // The accent joins the "e" and the variation selector joins the "2", so both go as whole
    // characters. That leaves "1.4b " and the trailing space is trimmed.
    EXPECT_EQ(cleanAppVersion("1.4e\u0301b 2\uFE0F"), "1.4b");  // marks make whole characters
    EXPECT_EQ(cleanAppVersion(std::string(40, '7')), std::string(32, '7'));
    // The limit of 32 is applied before trimming: five spaces and 27 letters fill it, then the
    // spaces go. Trimming first would keep all 30 letters.
    EXPECT_EQ(cleanAppVersion("     " + std::string(30, 'a')), std::string(27, 'a'));
    // When nothing is left the result is absent, not an empty string.
    EXPECT_EQ(cleanAppVersion("\u00E9\t+"), std::nullopt);
    EXPECT_EQ(cleanAppVersion("   "), std::nullopt);
    EXPECT_EQ(cleanAppVersion(std::nullopt), std::nullopt);

    // A missing half is shown as "-", but an empty string counts as given and is printed as it is.
    // Only when both halves are missing is there no text.
    EXPECT_EQ(AppVersionText::make("1.4", "57"), "1.4 (57)");
    EXPECT_EQ(AppVersionText::make("1.4", std::nullopt), "1.4 (-)");
    EXPECT_EQ(AppVersionText::make(std::nullopt, "57"), "- (57)");
    EXPECT_EQ(AppVersionText::make("", "57"), " (57)");
    EXPECT_EQ(AppVersionText::make(std::nullopt, std::nullopt), std::nullopt);
}

TEST(MacProblemMarkMessage, CodesUseTheUnambiguousAlphabet) {
    EXPECT_TRUE(MacProblemMarkMessage::isValidCode("7KQ2"));
    // Wrong lengths first, then a lowercase letter, then I, L, O, 0 and 1, which are easily
    // misread for one another.
    for (const char* bad : {"7KQ", "7KQ2A", "7kQ2", "7KI2", "7KL2", "7KO2", "7K02", "7K12"})
        EXPECT_FALSE(MacProblemMarkMessage::isValidCode(bad)) << bad;
    // The 36 capital letters and digits less the five refused above make 31.
    EXPECT_EQ(MacProblemMarkMessage::alphabet.size(), 31u);
    // Adding or removing a feature changes this count, so the number has to be updated with the
    // list.
    EXPECT_EQ(ProtocolFeature::all.size(), 35u);
}

TEST(ManualAddress, ReadsTypedAddresses) {
    using ManualAddress::Endpoint;
    using ManualAddress::parse;
    const std::uint16_t port = ManualAddress::defaultPort;
    struct Case {
        const char* text;
        // Without a default the text must carry its own port, so a bare host is refused.
        std::optional<std::uint16_t> defaultPort;
        std::optional<Endpoint> expected;
    };
    // Outer blanks, a plus sign and leading zeros are accepted, and full-width digits, dots and
    // colons are read as their ASCII forms. An IPv6 address needs brackets, which are not part of
    // the resulting host, because its own colons could be taken for the port separator. A port
    // must lie between 1 and 65535.
    const Case cases[] = {
        {"192.168.1.5", port, Endpoint{"192.168.1.5", 47123}},
        {"192.168.1.5:5000", port, Endpoint{"192.168.1.5", 5000}},
        {"  192.168.1.5:+05000\t", port, Endpoint{"192.168.1.5", 5000}},
        {"[fe80::1]", port, Endpoint{"fe80::1", 47123}},
        {"[fe80::1]:6000", port, Endpoint{"fe80::1", 6000}},
        {"fe80::1", port, std::nullopt},
        {"host:", port, std::nullopt},
        {"host:0", port, std::nullopt},
        {"host:70000", port, std::nullopt},
        {"host:5x", port, std::nullopt},
        {"[]", port, std::nullopt},
        {"\uFF11\uFF19\uFF12\uFF0E\uFF11\uFF16\uFF18\uFF0E\uFF11\uFF0E\uFF15\uFF1A\uFF15\uFF10"
         "\uFF10\uFF10",
         port, Endpoint{"192.168.1.5", 5000}},
        {"", port, std::nullopt},
        {"   ", port, std::nullopt},
        {"my mac", port, Endpoint{"my mac", 47123}},
        {"studio.local", std::nullopt, std::nullopt},
        {"studio.local:47123", std::nullopt, Endpoint{"studio.local", 47123}},
        {"[fe80::1]", std::nullopt, std::nullopt},
        {":5000", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.defaultPort), c.expected) << c.text;
}

}  // namespace
}  // namespace duvela
