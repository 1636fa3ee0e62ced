/*
 * Covers how a snapshot of connection facts becomes a list of status rows and a one-line report.
 * rows() gives each item one status and one detail, chosen by the first condition that holds. Most
 * cases start from healthy(), change one or two facts and pick out a row with rowOf(). The raw
 * names are checked in both directions, and the age of a refusal is checked by itself before it
 * appears in the report. The report is compared as exact Japanese text, so a change of wording or
 * separator there must be made here too.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/MacConnectionChecks.h"

namespace duvela {
namespace {

using namespace MacConnectionChecks;
using std::chrono::seconds;

// Builds all rows and returns a copy of the one for the item, since the list itself is temporary.
Row rowOf(const Facts& facts, Item item) {
    for (const Row& row : rows(facts))
        if (row.item == item) return row;
    // This failure does not stop the test, so a default row is returned and the caller's
    // comparison carries on.
    ADD_FAILURE() << "no row";
    return {};
}

// A snapshot where every row is fine, for cases that change one thing.
Facts healthy() {
    Facts f;
    f.accepting = true;
    // Off, with the rest undetermined, is enough for the firewall row to be fine.
    f.firewall = {false, std::nullopt, std::nullopt};
    // A port other than the fixed one would be reported as automatic.
    f.tcpPort = f.fixedPort;
    f.wifiAddresses = 1;
    // Agrees with the defaults, direct connect on and a phone paired, so no change is pending.
    f.directApplied = true;
    f.wifiPowerOn = true;
    f.wifiBand = WiFiBand::ghz5;
    return f;
}

TEST(MacConnectionChecks, DefaultFactsGiveTheRowsOfNothingKnown) {
    const auto all = rows(Facts{});
    // The comparison covers the order of the rows as well as their content. Facts not known give a
    // note, as for the firewall and the Wi-Fi power; the only problem is that connections are not
    // being accepted.
    const std::vector<Row> expected{
        {Item::accepting, Status::problem, Detail::none},
        {Item::localNetwork, Status::ok, Detail::none},
        {Item::firewall, Status::note, Detail::unknown},
        {Item::port, Status::note, Detail::notListening},
        {Item::network, Status::note, Detail::noAddressDirectOn},
        {Item::directConnect, Status::note, Detail::wifiPowerUnknown},
        {Item::band, Status::ok, Detail::none},
        {Item::refused, Status::ok, Detail::none},
    };
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(hasIssue(all));
    EXPECT_FALSE(hasIssue(rows(healthy())));
    EXPECT_FALSE(hasIssue({}));
}

// A host with no direct link neither lists the direct-connection row nor offers the link where
// there is no network; the report says the link does not exist rather than echo the setting.
TEST(MacConnectionChecks, WithoutADirectLinkNothingOffersIt) {
    // Both settings must give the same result, because the setting means nothing without the link.
    for (const bool setting : {true, false}) {
        Facts f;
        f.directLinkOffered = false;
        f.directConnect = setting;
        // With a direct link on offer and switched on, this would make its row a problem.
        f.wifiPowerOn = false;
        const auto all = rows(f);
        // Exactly one row is missing; the loop below shows which one.
        ASSERT_EQ(all.size(), allItems.size() - 1);
        for (const Row& row : all) EXPECT_NE(row.item, Item::directConnect);
        // The detail is the plain noAddress, since the DirectOn and DirectOff variants speak of a
        // link this host does not have.
        EXPECT_EQ(rowOf(f, Item::network),
                  (Row{Item::network, Status::problem, Detail::noAddress}));
        // One wired address is enough to clear the problem, with Wi-Fi still off.
        f.wiredAddresses = 1;
        EXPECT_EQ(rowOf(f, Item::network), (Row{Item::network, Status::ok, Detail::none}));
        const auto line = reportLine(f, std::nullopt);
        EXPECT_NE(line.find("、直接つなぐ この Mac では使えない、"), std::string::npos) << line;
    }
    EXPECT_EQ(detailFromRaw("noAddress"), Detail::noAddress);
}

TEST(MacConnectionChecks, EachRowTakesTheFirstConditionThatHolds) {
    // The change is applied to a healthy snapshot. The expected row also names, through its item,
    // which row is looked up.
    struct Case {
        const char* name;
        std::function<void(Facts&)> change;
        Row expected;
    };
    // Taken once and copied into the refusal cases, so that their ages are exact to the second.
    const auto now = Facts{}.now;
    // Some rows depend on several facts. The port row is fine only if each known port is the fixed
    // 47123; 47124 on either one makes it automatic. Direct connect is pending when the applied
    // value differs from "switched on and a phone paired": applied true with no phone paired
    // differs, and so does applied false with one. That needs connections to be accepted and a
    // value to have been applied. A missing Bonjour announcement likewise counts only while
    // accepting.
    const std::vector<Case> cases{
        {"denied wins over bonjour",
         [](Facts& f) { f.localNetworkDenied = f.bonjourMissing = true; },
         {Item::localNetwork, Status::problem, Detail::none}},
        {"bonjour missing while accepting",
         [](Facts& f) { f.bonjourMissing = true; },
         {Item::localNetwork, Status::note, Detail::bonjourMissing}},
        {"bonjour missing while not accepting",
         [](Facts& f) { f.bonjourMissing = true, f.accepting = false; },
         {Item::localNetwork, Status::ok, Detail::none}},
        {"firewall blocks all and the app",
         [](Facts& f) {
             // The fields are on, blocks all, blocks the app. When all are true, block-all is the
             // detail given.
             f.firewall = {true, true, true};
         },
         {Item::firewall, Status::problem, Detail::blockAll}},
        {"firewall blocks the app",
         [](Facts& f) {
             f.firewall = {true, false, true};
         },
         {Item::firewall, Status::problem, Detail::appBlocked}},
        // ufw on with rules only root reads: nothing says the port is open.
        {"firewall on, blocking not determined",
         [](Facts& f) {
             f.firewall = {true, std::nullopt, std::nullopt};
         },
         {Item::firewall, Status::note, Detail::unknown}},
        {"firewall on, the port read as open",
         [](Facts& f) {
             // Block-all is undetermined here, yet a known false for the app is enough to call the
             // row fine.
             f.firewall = {true, std::nullopt, false};
         },
         {Item::firewall, Status::ok, Detail::none}},
        {"firewall off ignores the rest",
         [](Facts& f) {
             // The two true values would mean blocking if the firewall were on.
             f.firewall = {false, true, true};
         },
         {Item::firewall, Status::ok, Detail::none}},
        {"automatic port",
         [](Facts& f) { f.tcpPort = 47124; },
         {Item::port, Status::note, Detail::automaticPort}},
        {"video on an automatic port",
         [](Facts& f) { f.udpPort = 47124; },
         {Item::port, Status::note, Detail::automaticPort}},
        {"both on the fixed port",
         [](Facts& f) { f.udpPort = f.fixedPort; },
         {Item::port, Status::ok, Detail::none}},
        {"no address, direct off",
         [](Facts& f) { f.wifiAddresses = 0, f.directConnect = false; },
         {Item::network, Status::problem, Detail::noAddressDirectOff}},
        {"tethering address only",
         [](Facts& f) { f.wifiAddresses = 0, f.tetheringAddresses = 1; },
         {Item::network, Status::ok, Detail::none}},
        // A bridge, bond, VLAN or veth: the computer is on a network, as the status says.
        {"an address on another link only",
         [](Facts& f) { f.wifiAddresses = 0, f.otherAddresses = 1, f.directConnect = false; },
         {Item::network, Status::ok, Detail::none}},
        {"direct off",
         [](Facts& f) { f.directConnect = false, f.wifiPowerOn = false; },
         {Item::directConnect, Status::note, Detail::directOff}},
        {"wifi off wins over a pending change",
         [](Facts& f) { f.wifiPowerOn = false, f.directApplied = false; },
         {Item::directConnect, Status::problem, Detail::wifiOff}},
        {"pending: applied off, a phone paired",
         [](Facts& f) { f.directApplied = false; },
         {Item::directConnect, Status::note, Detail::directPending}},
        {"pending: applied on, no phone paired",
         [](Facts& f) { f.hasPairedDevices = false; },
         {Item::directConnect, Status::note, Detail::directPending}},
        {"nothing applied is not pending",
         [](Facts& f) { f.directApplied.reset(); },
         {Item::directConnect, Status::ok, Detail::none}},
        {"nothing applied, power unknown",
         [](Facts& f) { f.directApplied.reset(), f.wifiPowerOn.reset(); },
         {Item::directConnect, Status::note, Detail::wifiPowerUnknown}},
        {"not accepting is not pending",
         [](Facts& f) { f.accepting = false, f.directApplied = false; },
         {Item::directConnect, Status::ok, Detail::none}},
        {"2.4 GHz",
         [](Facts& f) { f.wifiBand = WiFiBand::ghz2; },
         {Item::band, Status::note, Detail::band24}},
        {"6 GHz",
         [](Facts& f) { f.wifiBand = WiFiBand::ghz6; },
         {Item::band, Status::ok, Detail::none}},
        {"both refusals recent: not local first",
         [now](Facts& f) {
             // The unpaired refusal is the newer one, but the kinds are tried in a fixed order and
             // not by time.
             f.now = now;
             f.refusedNotLocalAt = now - seconds(10);
             f.refusedUnpairedAt = now - seconds(5);
         },
         {Item::refused, Status::note, Detail::refusedNotLocal}},
        {"old not-local refusal, recent unpaired one",
         [now](Facts& f) {
             // Exactly 600 seconds is already too old, while 599 still counts, so the row moves on
             // to the second kind.
             f.now = now;
             f.refusedNotLocalAt = now - seconds(600);
             f.refusedUnpairedAt = now - seconds(599);
         },
         {Item::refused, Status::note, Detail::refusedUnpaired}},
        {"a refusal after now is not recent",
         [now](Facts& f) {
             // A time ahead of now, as after the clock is set back, is not taken as a fresh
             // refusal.
             f.now = now;
             f.refusedUnpairedAt = now + seconds(1);
         },
         {Item::refused, Status::ok, Detail::none}},
    };
    for (const auto& c : cases) {
        // Each case gets a new snapshot, so no change carries over into the next.
        Facts facts = healthy();
        c.change(facts);
        EXPECT_EQ(rowOf(facts, c.expected.item), c.expected) << c.name;
    }
}

TEST(MacConnectionChecks, RawTextsNameEveryCaseAndNothingElse) {
    // Every item survives the way to text and back, which catches a name missing from either
    // direction.
    for (Item item : allItems) EXPECT_EQ(itemFromRaw(rawValue(item)), item);
    EXPECT_EQ(rawValue(Item::directConnect), "directConnect");
    EXPECT_EQ(rawValue(Status::problem), "problem");
    EXPECT_EQ(detailFromRaw("noAddressDirectOff"), Detail::noAddressDirectOff);
    EXPECT_EQ(rawValue(Detail::refusedUnpaired), "refusedUnpaired");
    // Names are matched with their letter case.
    EXPECT_EQ(statusFromRaw("Problem"), std::nullopt);
    EXPECT_EQ(detailFromRaw(""), std::nullopt);
}

TEST(MacConnectionChecks, RefusalAgeCountsWholeMinutesWithinTenMinutes) {
    Facts f;
    struct Case {
        std::optional<MacConnectionChecks::Date> at;
        std::string expected;
    };
    // Minutes are rounded down: 119 seconds give 1 and 599 give 9. No refusal, one of 600 seconds
    // and one a millisecond ahead of now all read なし, the same limits as for the refused row.
    const std::vector<Case> cases{
        {std::nullopt, "なし"},           {f.now, "0 分前"},
        {f.now - seconds(119), "1 分前"}, {f.now - seconds(599), "9 分前"},
        {f.now - seconds(600), "なし"},   {f.now + std::chrono::milliseconds(1), "なし"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalAge(c.at, f), c.expected);
}

TEST(MacConnectionChecks, ReportLineJoinsNineParts) {
    Facts f;
    f.accepting = true;
    f.directApplied = false;  // a phone is paired, so the next start would apply direct connect
    f.wifiAddresses = 2;
    f.wiredAddresses = 1;
    f.wifiPowerOn = true;
    f.wifiBand = WiFiBand::ghz2;
    // Not the fixed 47123, so the report adds （自動） to the port.
    f.tcpPort = 47124;
    // The app's block is enough for 止めている, although block-all is undetermined.
    f.firewall = {true, std::nullopt, true};
    f.bonjourMissing = true;
    // 125 seconds are two whole minutes, shown as 2 分前.
    f.refusedNotLocalAt = f.now - seconds(125);
    // The nine parts are joined by 、 in a fixed order, while ・ separates the values within a part.
    EXPECT_EQ(
        reportLine(f, std::string("wifi")),
        "受け入れ オン、直接つなぐ オン（次の待ち受けから）、最後に映した道 wifi、"
        "この Mac のネットワーク Wi-Fi 2・有線 1・インターネット共有 0・ほか 0、"
        "Wi-Fi 電源 オン・帯 2.4、待ち受けのポート 47124（自動）、ファイアウォール 止めている、"
        "Bonjour の公開 来ない、"
        "最近断った接続 同じネットワークでない 2 分前・登録していない なし");

    // Nothing is being accepted here, so direct connect is marked （待ち受けなし） and no port is given.
    Facts idle;
    idle.directConnect = false;
    // On, with both blocking facts known to be false: the one kind of "on" that may be reported as
    // not stopping.
    idle.firewall = {true, false, false};
    EXPECT_EQ(reportLine(idle, std::nullopt),
              "受け入れ オフ、直接つなぐ オフ（待ち受けなし）、最後に映した道 なし、"
              "この Mac のネットワーク Wi-Fi 0・有線 0・インターネット共有 0・ほか 0、"
              "Wi-Fi 電源 不明・帯 なし、待ち受けのポート なし、ファイアウォール 止めていない、"
              "Bonjour の公開 あり、"
              "最近断った接続 同じネットワークでない なし・登録していない なし");

    // Applied and current agree; an unknown firewall; the fixed port.
    Facts settled = healthy();
    // Clears all three facts, which has to read 不明 and not as off.
    settled.firewall = {};
    const std::string line = reportLine(settled, std::string("cable"));
    EXPECT_NE(line.find("直接つなぐ オン（反映済み）"), std::string::npos) << line;
    // The separators on both sides make sure that nothing such as （自動） follows the fixed port.
    EXPECT_NE(line.find("、待ち受けのポート 47123、"), std::string::npos) << line;
    EXPECT_NE(line.find("ファイアウォール 不明"), std::string::npos) << line;
    // On, with the port's rules unread: never "does not stop".
    settled.firewall = {true, false, std::nullopt};
    EXPECT_NE(reportLine(settled, std::nullopt)
                  .find("、ファイアウォール オン（待ち受けのポートの許可は読めない）、"),
              std::string::npos);

    // Listeners apart after a fallback: each port with its protocol; a bridge's address counted.
    Facts split = healthy();
    // The two ports differ from each other and from the fixed one, so each is written with its
    // protocol and the pair is marked automatic once.
    split.tcpPort = 46189;
    split.udpPort = 45979;
    split.otherAddresses = 2;
    const std::string apart = reportLine(split, std::nullopt);
    EXPECT_NE(apart.find("、待ち受けのポート TCP 46189・UDP 45979（自動）、"), std::string::npos)
        << apart;
    EXPECT_NE(apart.find("インターネット共有 0・ほか 2、"), std::string::npos) << apart;
    // Now both are 46189: the number is written once without a protocol, and is still automatic.
    split.udpPort = 46189;
    EXPECT_NE(reportLine(split, std::nullopt).find("、待ち受けのポート 46189（自動）、"),
              std::string::npos);
}

}  // namespace
}  // namespace duvela
