/*
 * Compares the connection checks card and the firewall banner with their exact Japanese texts.
 * Each test takes a state in which every check passes, changes a few fields and passes the
 * resulting input to checksCard or orderedNotices. The second argument of checksCard decides
 * whether rows without a problem are listed or only counted in the toggle, so the rows shown and
 * the number in the toggle add up to the checks on offer. The bars in the texts separate phrases
 * and are part of what is compared.
 */
#include <gtest/gtest.h>

#include "Duvela/Panel/Core/ConnectionChecksCard.h"
#include "tests/Duvela/Panel/PanelInputFixture.h"

namespace duvela::panel {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;

TEST(ChecksCard, AllOkShowsTheLongNoteAndTheCountOfEight) {
    const auto f = allChecksOk();
    // With false the card is folded: no check has a problem, so no row remains and all eight are
    // counted in the toggle.
    auto m = checksCard(f.input(), false);
    EXPECT_TRUE(m.rows.empty());
    EXPECT_TRUE(m.note.starts_with("この Mac の|側には、|問題は|見つかりませんでした。"));
    ASSERT_TRUE(m.toggle);
    EXPECT_EQ(m.toggle->title, "ほか 8 件は問題なし");
    EXPECT_EQ(m.toggle->symbol, "checkmark");
    // The same input unfolded lists the eight rows, and the toggle now offers to hide them.
    m = checksCard(f.input(), true);
    ASSERT_EQ(m.rows.size(), 8u);
    for (const auto& row : m.rows) {
        EXPECT_EQ(row.mark, "✓");
        EXPECT_EQ(row.detail, std::nullopt);
        EXPECT_EQ(row.action, std::nullopt);
    }
    EXPECT_EQ(m.toggle->title, "問題の無い項目を隠す");
    EXPECT_EQ(m.toggle->symbol, "chevron.up");
}

TEST(ChecksCard, AcceptingOffAndARecentRefusal) {
    auto f = allChecksOk();
    f.state.accepting = false;
    // The refusal is placed 10 s before the fixture's own time, so the result does not depend on
    // the real clock.
    f.state.live.refusedUnpairedAt = now - 10s;
    auto m = checksCard(f.input(), false);
    // Three rows are shown and five are counted in the toggle, which again makes eight.
    ASSERT_EQ(m.rows.size(), 3u);
    EXPECT_EQ(m.rows[0].mark, "！");
    EXPECT_EQ(m.rows[0].markColor, Duvela::warning);
    EXPECT_EQ(m.rows[0].detail, "オフです。|メニューの|スイッチで|オンにしてください。");
    EXPECT_EQ(m.rows[0].action->title, "受け入れをオンにする");
    // The port of the last listener is not one anybody listens on now.
    EXPECT_EQ(m.rows[1].item, MacConnectionChecks::Item::port);
    EXPECT_EQ(m.rows[1].detail, "まだ|待ち受けて|いません。");
    EXPECT_EQ(m.rows[2].item, MacConnectionChecks::Item::refused);
    // The refusal has a dot and not the warning mark, since its text only points to the notice
    // above the card.
    EXPECT_EQ(m.rows[2].mark, "・");
    EXPECT_EQ(m.rows[2].detail, "上の|知らせを|見てください。");
    EXPECT_EQ(m.rows[2].action->action.kind, PanelAction::Kind::openPairing);
    EXPECT_EQ(m.toggle->title, "ほか 5 件は問題なし");
    // Once a row needs attention the note no longer opens with the statement that nothing was
    // found on this Mac.
    EXPECT_TRUE(m.note.starts_with("iPhone の|側は、"));
}

// Where the host offers no direct link, the card lists seven rows and a computer with no network
// is told to join the phone's Wi-Fi, with no button to a setting that is not there.
TEST(ChecksCard, WithoutADirectLinkNoRowOffersIt) {
    auto f = allChecksOk();
    f.state.directLinkOffered = false;
    auto m = checksCard(f.input(), true);
    EXPECT_EQ(m.rows.size(), 7u);
    // The row must be absent altogether, not merely marked as fine, so the whole unfolded list is
    // searched.
    EXPECT_EQ(std::ranges::find(m.rows, MacConnectionChecks::Item::directConnect,
                                &ConnectionCheckRow::item),
              m.rows.end());
    EXPECT_EQ(m.toggle->title, "問題の無い項目を隠す");

    // The direct link is still not offered here, so one problem row and six counted ones make
    // seven.
    f.state.addresses.clear();
    m = checksCard(f.input(), false);
    ASSERT_EQ(m.rows.size(), 1u);
    EXPECT_EQ(m.rows[0].item, MacConnectionChecks::Item::network);
    EXPECT_EQ(m.rows[0].mark, "！");
    EXPECT_EQ(m.rows[0].detail,
              "Wi-Fi の|ネットワークに|つながっていません。|この Mac を、|iPhone と|同じ|"
              "Wi-Fi に|つないでください。");
    EXPECT_EQ(m.rows[0].action, std::nullopt);
    EXPECT_EQ(m.toggle->title, "ほか 6 件は問題なし");
}

TEST(ChecksCard, PortAndNetworkRows) {
    auto f = allChecksOk();
    // The port in use differs from 47123, the one the text calls unusable, so the row names both
    // numbers.
    f.state.tcpPort = 50123;
    f.state.addresses.clear();
    // The direct link is on offer but switched off, which gives the network row a button to the
    // settings. The test above, without the offer, expects none.
    f.state.directConnect = false;
    const auto m = checksCard(f.input(), false);
    // The row is returned as a copy, and the item asked for must be among the rows, because the
    // search result is dereferenced at once.
    const auto row = [&](MacConnectionChecks::Item item) {
        return *std::ranges::find_if(m.rows,
                                     [&](const ConnectionCheckRow& r) { return r.item == item; });
    };
    EXPECT_NE(row(MacConnectionChecks::Item::port)
                  .detail->find("番号（47123）が|使えず、|自動の|番号（50123）"),
              std::string::npos);
    EXPECT_EQ(row(MacConnectionChecks::Item::port).action, std::nullopt);
    EXPECT_EQ(row(MacConnectionChecks::Item::network).action->action.kind,
              PanelAction::Kind::openMoreSettingsFromChecks);

    // The listeners apart after a fallback: each port with its protocol.
    f.state.udpPort = 50124;
    const auto apart = checksCard(f.input(), false);
    const auto port =
        std::ranges::find(apart.rows, MacConnectionChecks::Item::port, &ConnectionCheckRow::item);
    // This has to stop the test, since the iterator is dereferenced right after it.
    ASSERT_NE(port, apart.rows.end());
    EXPECT_NE(
        port->detail->find("番号（47123）が|使えず、|自動の|番号（TCP 50123、|UDP 50124）で|"),
        std::string::npos)
        << *port->detail;

    // An address on a bridge, bond, VLAN or veth is a network, as the status takes it.
    f.state.addresses = {{"br0", "192.168.1.8", 50123, LocalAddress::Kind::other}};
    // The card is unfolded because a network row without a problem would not be listed otherwise.
    const auto bridged = checksCard(f.input(), true);
    const auto network = std::ranges::find(bridged.rows, MacConnectionChecks::Item::network,
                                           &ConnectionCheckRow::item);
    ASSERT_NE(network, bridged.rows.end());
    EXPECT_EQ(network->mark, "✓");
    EXPECT_EQ(network->detail, std::nullopt);
}

// The firewall texts name the ports phones reach now, for TCP and UDP, each with its protocol
// where a fallback put the listeners apart; a firewall that is on with rules this user cannot read
// is never a ✓.
TEST(ChecksCard, FirewallRowsAndBannerNameTheListenersPorts) {
    // An empty detail means that the row is fine, and an empty banner that no firewall notice
    // appears.
    struct Case {
        FirewallState firewall;
        std::optional<std::string> detail;
        std::optional<std::string> banner;
    };
    const std::string together = "ポート 50123 の|TCP と|UDP を|許可してください。";
    // An unset UDP port and one equal to the TCP port give the same short text with a single
    // number. Only a different one, 45979 beside 50123, makes the text name each port with its
    // protocol.
    const std::vector<std::pair<std::optional<std::uint16_t>, std::string>> udpPorts{
        {std::nullopt, together},
        {50123, together},
        {45979, "TCP の|ポート 50123 と|UDP の|ポート 45979 を|許可してください。"},
    };
    for (const auto& [udp, open] : udpPorts) {
        SCOPED_TRACE(open);
        // Going by the texts, the three values say whether the firewall is on, whether it blocks
        // everything and whether it blocks Duvela. An unset value stands for something that could
        // not be read. The two unreadable states give the row a text but raise no banner, which is
        // kept for a block that is known.
        const std::vector<Case> cases{
            {{true, true, std::nullopt},
             "すべての|接続を|止めています。|ファイアウォールの|設定で|止めるのを|やめ、|" + open,
             "ファイアウォールの|設定で、|すべての|接続を|止めるのを|やめ、|" + open},
            {{true, false, true},
             "Duvela への|接続を|止めています。|ファイアウォールの|設定で、|" + open,
             "ファイアウォールの|設定で、|" + open},
            {{true, std::nullopt, std::nullopt},
             "オンですが、|Duvela "
             "の|ポートの|設定を|読めませんでした。|ファイアウォールの|設定で、|" +
                 open,
             std::nullopt},
            {{std::nullopt, std::nullopt, std::nullopt},
             "設定を|読めませんでした。|ファイアウォールの|設定で、|" + open,
             std::nullopt},
            {{true, false, false}, std::nullopt, std::nullopt},
            {{false, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        };
        for (const auto& c : cases) {
            auto f = allChecksOk();
            f.state.tcpPort = 50123;
            f.state.udpPort = udp;
            f.state.firewall = c.firewall;
            // Unfolding keeps the firewall row in the list even when it is fine, so the search
            // below finds it in all six cases.
            const auto m = checksCard(f.input(), true);
            const auto row = *std::ranges::find_if(m.rows, [](const ConnectionCheckRow& r) {
                return r.item == MacConnectionChecks::Item::firewall;
            });
            EXPECT_EQ(row.detail, c.detail) << c.detail.value_or("-");
            // The check mark and the detail exclude each other: a row has the mark exactly when it
            // has no text.
            EXPECT_EQ(row.mark == "✓", !c.detail) << c.detail.value_or("-");
            const auto notices = orderedNotices(f.input());
            const auto banner = std::ranges::find_if(
                notices, [](const MenuNotice& n) { return n.id == "firewall"; });
            // Presence is compared first, and the text only when both sides have one, so a
            // mismatch is reported without reading past the end of the notices.
            EXPECT_EQ(banner != notices.end(), c.banner.has_value()) << c.detail.value_or("-");
            if (banner != notices.end() && c.banner) {
                EXPECT_EQ(banner->detail, *c.banner);
            }
        }
    }
}

// Where a zone other than the default one judges the phone's packets, a change made without
// naming it lands elsewhere: the advice names it, as outside text inside the marked one.
TEST(ChecksCard, FirewallAdviceNamesTheDecidingZone) {
    // The zone name stands in front of the ports, once for the reader and once as the option to
    // pass, and the rest is the text for separate ports.
    const std::string open =
        "ゾーン「home」|（--zone=home）の|TCP の|ポート 50123 と|UDP の|"
        "ポート 45979 を|許可してください。";
    // The fourth value is the zone. Each text here holds only the part before the advice, to which
    // the common ending is added in the comparison.
    const std::vector<std::pair<FirewallState, std::string>> cases{
        {{true, false, true, "home"},
         "Duvela への|接続を|止めています。|ファイアウォールの|設定で、|"},
        {{true, true, std::nullopt, "home"},
         "すべての|接続を|止めています。|ファイアウォールの|設定で|止めるのを|やめ、|"},
        {{true, std::nullopt, std::nullopt, "home"},
         "オンですが、|Duvela の|ポートの|設定を|読めませんでした。|ファイアウォールの|設定で、|"},
    };
    for (const auto& [firewall, before] : cases) {
        auto f = allChecksOk();
        f.state.tcpPort = 50123;
        f.state.udpPort = 45979;
        f.state.firewall = firewall;
        const auto m = checksCard(f.input(), true);
        const auto row = std::ranges::find(m.rows, MacConnectionChecks::Item::firewall,
                                           &ConnectionCheckRow::item);
        ASSERT_NE(row, m.rows.end());
        EXPECT_EQ(row->detail, before + open);
    }
    auto f = allChecksOk();
    f.state.tcpPort = 50123;
    // A bar inside the zone name would be taken for a phrase separator, so it has to come out with
    // a backslash in both places where the name appears.
    f.state.firewall = {true, false, true, "a|b"};
    const auto notices = orderedNotices(f.input());
    const auto banner =
        std::ranges::find_if(notices, [](const MenuNotice& n) { return n.id == "firewall"; });
    ASSERT_NE(banner, notices.end());
    EXPECT_EQ(banner->detail,
              "ファイアウォールの|設定で、|ゾーン「a\\|b」|（--zone=a\\|b）の|ポート 50123 "
              "の|TCP と|UDP を|許可してください。");
}

}  // namespace
}  // namespace duvela::panel
