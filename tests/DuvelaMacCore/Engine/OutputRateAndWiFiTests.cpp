/*
 * Tables of facts and expected results pin down how the output rate and the reason for lowering it
 * are chosen, and when the computer's Wi-Fi counts as slow for a connection. Rate cases start from
 * one set of facts that allows 120 fps and alter it, so a failing row points at the fact that was
 * changed. The rate choice and the Wi-Fi figures are also turned into log records, whose names and
 * nulls are checked.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Engine/OutputLimit.h"
#include "DuvelaMacCore/Engine/OutputRateRules.h"
#include "DuvelaMacCore/Engine/WiFiCheck.h"

namespace duvela {
namespace {

using L = OutputLimit;
using Choice = OutputRateRules::Choice;
using Facts = OutputRateRules::Facts;

// Starting point of the rate table. Facts not set here keep their defaults, so a new fact whose
// default lowers the rate would upset the rows that expect 120.
Facts fine() {
    Facts f;
    f.smooth = true;
    f.lowPower = false;
    f.supportsHighRate = true;
    f.actualHz = 120.0;
    f.requestedHz = 120.0;
    f.configuredRefreshHz = 120.0;
    return f;
}

// A display reason is refined by the refresh note: a fallback or no note gives macDisplay, while a
// lowPower note gives macLowPower or macSetting depending on the last argument.
TEST(OutputLimit, FromThePolicysReason) {
    using R = OutputRatePolicy::LimitReason;
    EXPECT_EQ(outputLimitFrom(R::display, RefreshNote::fallback, true), L::macDisplay);
    EXPECT_EQ(outputLimitFrom(R::display, std::nullopt, true), L::macDisplay);
    EXPECT_EQ(outputLimitFrom(R::display, RefreshNote::lowPower, true), L::macLowPower);
    EXPECT_EQ(outputLimitFrom(R::display, RefreshNote::lowPower, false), L::macSetting);
    EXPECT_EQ(outputLimitFrom(R::receiverHot, std::nullopt, false), L::receiverHot);
    EXPECT_EQ(outputLimitFrom(R::macBusy, std::nullopt, true), L::macBusy);
    EXPECT_EQ(json::enumName(L::receiverUnsupported), "receiverUnsupported");
}

TEST(OutputRateRules, RateLimitAndReason) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(Facts&);
        Choice choice;
    };
    // Expected values are the rate, the capture limit and the reason. The boundary lies between
    // 119.4 and 119.6 Hz: 119.6 passes as 120 without a limit, 119.4 drops to 60, and 121 keeps
    // 120 but has capture held to 120. Where both sides are in low power or hot, the machine is
    // named before the phone.
    const std::vector<Case> cases = {
        {"everything fine at 119.6 Hz",
         [](Facts& f) { f.actualHz = 119.6; },
         {120, std::nullopt, std::nullopt}},
        {"121 Hz display", [](Facts& f) { f.actualHz = 121.0; }, {120, 120, std::nullopt}},
        {"119.4 Hz display", [](Facts& f) { f.actualHz = 119.4; }, {60, 60, L::macDisplay}},
        {"phone without the feature on a 120 Hz display",
         [](Facts& f) { f.supportsHighRate = false; },
         {60, 60, L::receiverUnsupported}},
        {"smooth absent", [](Facts& f) { f.smooth.reset(); }, {60, 60, L::receiverSetting}},
        {"machine low power", [](Facts& f) { f.macLowPower = true; }, {60, 60, L::macLowPower}},
        {"phone low power", [](Facts& f) { f.lowPower = true; }, {60, 60, L::receiverLowPower}},
        {"phone low power but machine low power first",
         [](Facts& f) { f.lowPower = f.macLowPower = true; },
         {60, 60, L::macLowPower}},
        {"phone hot", [](Facts& f) { f.receiverHot = true; }, {60, 60, L::receiverHot}},
        {"machine hot", [](Facts& f) { f.macHot = f.receiverHot = true; }, {60, 60, L::macHot}},
        {"encoder busy", [](Facts& f) { f.encoderBusy = true; }, {60, 60, L::macBusy}},
        {"no measured rate, requested 120",
         [](Facts& f) { f.actualHz = std::numeric_limits<double>::quiet_NaN(); },
         {60, 60, L::macDisplay}},
        {"no measured rate, configured 60",
         [](Facts& f) {
             // With no measurement, the 60 Hz asked for counts. The display then already runs at
             // the output rate, so no capture limit is set, unlike the NaN row above, where 120
             // was requested.
             f.actualHz.reset();
             f.requestedHz = f.configuredRefreshHz = 60.0;
         },
         {60, std::nullopt, L::macSetting}},
        {"built at 60 for low power",
         [](Facts& f) {
             // The note alone gives this reason; the macLowPower fact is not touched.
             f.actualHz = f.requestedHz = 60.0;
             f.chainNote = RefreshNote::lowPower;
         },
         {60, std::nullopt, L::macLowPower}},
    };
    for (const auto& c : cases) {
        auto facts = fine();
        c.change(facts);
        EXPECT_EQ(OutputRateRules::choose(facts), c.choice) << c.name;
    }
}

TEST(OutputRateRules, OutputFpsRecordFields) {
    auto facts = fine();
    // Two facts are made unknown to see them written as null while their keys stay in the record.
    facts.lowPower.reset();
    facts.actualHz.reset();
    const auto choice = OutputRateRules::choose(facts);
    const auto record = OutputRateRules::outputFpsRecord(choice, 120, facts, "fair");
    std::vector<std::string> keys;
    for (const auto& [k, v] : record) keys.push_back(k);
    // Compared as a list, so the order of the keys counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "fps", "from", "display_hz", "requested_hz", "capture_limit",
                        "receiver_smooth", "receiver_low_power", "reason", "mac_low_power",
                        "receiver_hot", "mac_hot", "mac_thermal", "encoder_busy"}));
    const auto fields = logFields(record);
    EXPECT_EQ(fields.at("fps"), JSONValue(60));
    EXPECT_EQ(fields.at("from"), JSONValue(120));
    EXPECT_TRUE(fields.at("display_hz").isNull());
    EXPECT_TRUE(fields.at("receiver_low_power").isNull());
    EXPECT_EQ(fields.at("reason"), JSONValue("macDisplay"));
    EXPECT_EQ(fields.at("capture_limit"), JSONValue(60));
}

TEST(WiFiCheck, VerdictsAndRecord) {
    const MacWiFi slowBand{"wlan0", WiFiBand::ghz2};
    const MacWiFi fastBand{"wlan0", WiFiBand::ghz5};
    using V = WiFiCheck::Verdict;
    struct Case {
        const char* name;
        std::optional<MacWiFi> mac;
        std::optional<std::string> peer;
        ConnectionRoute route;
        V verdict;
    };
    // The verdict flags are, in order: slow, uncertain, through the phone's hotspot, and
    // connection on the Wi-Fi interface itself. On 2.4 GHz a wifi route over eth0 or an unnamed
    // interface is still slow, but uncertain because the names do not match; a cable is not slow.
    const std::vector<Case> cases = {
        {"5 GHz", fastBand, "wlan0", ConnectionRoute::wifi, {false, false, false, true}},
        {"2.4 GHz, same interface",
         slowBand,
         "wlan0",
         ConnectionRoute::wifi,
         {true, false, false, true}},
        {"2.4 GHz, wifi route elsewhere",
         slowBand,
         "eth0",
         ConnectionRoute::wifi,
         {true, true, false, false}},
        {"2.4 GHz, no interface name",
         slowBand,
         std::nullopt,
         ConnectionRoute::wifi,
         {true, true, false, false}},
        {"2.4 GHz, the phone's hotspot through the Wi-Fi",
         slowBand,
         "wlan0",
         ConnectionRoute::tethering,
         {true, false, true, true}},
        {"2.4 GHz, cable", slowBand, "usb0", ConnectionRoute::cable, {false, false, false, false}},
        {"no Wi-Fi", std::nullopt, "eth0", ConnectionRoute::wifi, {false, false, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WiFiCheck::verdict(c.mac, c.peer, c.route), c.verdict) << c.name;

    // With the last argument false even an empty verdict counts as a change. With it true the same
    // verdict does not, but a slow one against a previous false does.
    EXPECT_TRUE(WiFiCheck::changes({}, false, false, false));
    EXPECT_FALSE(WiFiCheck::changes({}, false, false, true));
    EXPECT_TRUE(WiFiCheck::changes({true, false, false, true}, false, false, true));

    const auto none =
        logFields(WiFiCheck::record(std::nullopt, std::nullopt, ConnectionRoute::cable, {}));
    EXPECT_TRUE(none.at("band").isNull());
    EXPECT_TRUE(none.at("wifi_interface").isNull());
    EXPECT_TRUE(none.at("connection_interface").isNull());
    EXPECT_EQ(none.at("route"), JSONValue("cable"));
    const auto slow =
        WiFiCheck::record(slowBand, "wlan0", ConnectionRoute::wifi, {true, false, false, true});
    EXPECT_EQ(slow.front(), (std::pair<std::string, JSONValue>{"band", "2.4"}));
    EXPECT_EQ(logFields(slow).at("slow"), JSONValue(true));
}

}  // namespace
}  // namespace duvela
