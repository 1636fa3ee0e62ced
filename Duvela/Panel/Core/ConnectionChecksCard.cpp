/*
 * Builds the connection checks card as plain data. The panel's state is reduced to facts,
 * MCC::rows turns the facts into rows, and checkRow gives each listed row its mark and title. Rows
 * that are not ok also get an explanation from detailText and perhaps a button from rowAction.
 * checksCard runs this path and adds the count, the note and the card's own buttons.
 */
#include "Duvela/Panel/Core/ConnectionChecksCard.h"

#include <fmt/format.h>

#include "Duvela/Model/ConnectionFacts.h"
#include "Duvela/Panel/Core/Notices.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela::panel {

namespace MCC = MacConnectionChecks;
using K = PanelAction::Kind;

// Qualified to name the outer namespace's function of the same name, which takes the state and the
// time instead of the whole input.
MCC::Facts connectionFacts(const PanelInput& in) {
    return duvela::connectionFacts(in.state, in.now);
}

namespace {

std::string title(MCC::Item item) {
    switch (item) {
        case MCC::Item::accepting:
            return localized({"iPhone からの接続を受け入れる"});
        case MCC::Item::localNetwork:
            return localized({"ネットワークでの公開"});
        case MCC::Item::firewall:
            return localized({"ファイアウォール"});
        case MCC::Item::port:
            return localized({"待ち受けのポート"});
        case MCC::Item::network:
            return localized({"この Mac のネットワーク"});
        case MCC::Item::directConnect:
            return localized({"Wi-Fi が無い場所でも直接つなぐ"});
        case MCC::Item::band:
            return localized({"Wi-Fi の帯"});
        case MCC::Item::refused:
            return localized({"最近断った接続"});
    }
    // The switch has no default, so a compiler with switch warnings on can point out an item added
    // without a title. A value outside the list gets an empty title.
    return {};
}

// Picks the explanation by the row's detail code and fills in ports, zone or times from the state
// where the sentence needs them. The | characters mark phrase breaks, so new wording has to carry
// them too. An empty result means the row has a title and no explanation.
std::optional<std::string> detailText(const PanelInput& in, const MCC::Row& row) {
    const auto& live = in.state.live;
    switch (row.detail) {
        case MCC::Detail::none:
            // The none code is shared between items, so the item itself has to be checked before
            // saying that accepting is off.
            if (row.item == MCC::Item::accepting)
                return localized({"オフです。|メニューの|スイッチで|オンにしてください。"});
            // Nothing here has a local-network switch to send the person to.
            return std::nullopt;
        case MCC::Detail::bonjourMissing:
            return localized(
                {"この Mac の|公開の|知らせが|来ていません。|avahi-daemon が|動いているか、|"
                 "ファイアウォールの|設定で|mDNS が|許可されているか|確かめてください。"});
        case MCC::Detail::blockAll:
            // The localized head ends with a break mark because openPortRequest continues the same
            // sentence, with the streaming ports and the firewall zone.
            return localized({"すべての|接続を|止めています。|ファイアウォールの|設定で|"
                              "止めるのを|やめ、|"}) +
                   openPortRequest(streamPorts(in.state), in.state.firewall.zone);
        case MCC::Detail::appBlocked:
            return localized({"Duvela への|接続を|止めています。|ファイアウォールの|設定で、|"}) +
                   openPortRequest(streamPorts(in.state), in.state.firewall.zone);
        case MCC::Detail::unknown:
            // On with rules this user cannot read, or not read at all.
            return (in.state.firewall.enabled == true
                        ? localized({"オンですが、|Duvela の|ポートの|設定を|読めませんでした。|"})
                        : localized({"設定を|読めませんでした。|"})) +
                   localized({"ファイアウォールの|設定で、|"}) +
                   openPortRequest(streamPorts(in.state), in.state.firewall.zone);
        case MCC::Detail::notListening:
            return localized({"まだ|待ち受けて|いません。"});
        case MCC::Detail::automaticPort: {
            // A missing UDP port is taken to equal the TCP one, so 5000 with no UDP port prints as
            // "5000", while 5000 and 5001 print as "TCP 5000、|UDP 5001". A missing TCP port prints
            // as 0.
            const std::uint16_t tcp = in.state.tcpPort.value_or(0);
            const std::uint16_t udp = in.state.udpPort.value_or(tcp);
            const std::string automatic =
                tcp == udp ? fmt::format("{}", tcp) : fmt::format("TCP {}、|UDP {}", tcp, udp);
            return fmt::format(
                "決まった|番号（{}）が|使えず、|自動の|番号（{}）で|待ち受けています。|Bonjour で|"
                "見つからないときの|つなぎ方が|効かないことが|あります。|Duvela を|開き直すと|"
                "戻ることが|あります。",
                ManualAddress::defaultPort, automatic);
        }
        case MCC::Detail::noAddress:
            return localized(
                {"Wi-Fi の|ネットワークに|つながっていません。|この Mac を、|iPhone と|同じ|"
                 "Wi-Fi に|つないでください。"});
        case MCC::Detail::noAddressDirectOn:
            return localized(
                {"Wi-Fi の|ネットワークに|つながっていません。|登録した|iPhone とは、|Wi-Fi "
                 "の|電波で|"
                 "直接|つなぎます|（iPhone アプリ|1.1 以降）。"});
        case MCC::Detail::noAddressDirectOff:
            return localized(
                {"Wi-Fi の|ネットワークに|つながっていません。|Wi-Fi が|無い|場所では、|"
                 "「Wi-Fi が無い場所でも直接つなぐ」を|オンにすると、|登録した|iPhone "
                 "と|つなげます|"
                 "（iPhone アプリ|1.1 以降）。"});
        case MCC::Detail::directOff:
            return localized({"オフです。|Wi-Fi が|無い|場所では、|iPhone から|見つかりません。"});
        case MCC::Detail::directPending:
            return localized(
                {"設定は|オンですが、|iPhone との|接続が|終わってから|切り替わります。"});
        case MCC::Detail::wifiOff:
            return localized(
                {"Mac の|Wi-Fi が|オフです。|Wi-Fi が|無い|場所では、|iPhone "
                 "から|見つかりません。"});
        case MCC::Detail::wifiPowerUnknown:
            return localized(
                {"Mac の|Wi-Fi が|オンか|読めませんでした。|デスクトップの|ネットワークの|設定で|"
                 "確かめてください。"});
        case MCC::Detail::band24:
            return localized(
                {"2.4GHz です。|映像が|遅れやすく|なります。|5GHz の|Wi-Fi "
                 "に|つなぐと、|安定します。"});
        case MCC::Detail::refusedNotLocal:
            // While the refusal is recent, the row only points to the notice above instead of
            // repeating it. The full explanation comes back once isRecent no longer holds.
            if (isRecent(live.refusedNotLocalAt, in.now))
                return localized({"上の|知らせを|見てください。"});
            return localized(
                {"同じ|ネットワークに|ない|機器からの|接続を|断りました。|iPhone を、|この Mac と|"
                 "同じ|Wi-Fi に|つないでください。"});
        case MCC::Detail::refusedUnpaired:
            // Same rule as for refusedNotLocal, but with its own time, so one kind of refusal can
            // be recent while the other is not.
            if (isRecent(live.refusedUnpairedAt, in.now))
                return localized({"上の|知らせを|見てください。"});
            return localized(
                {"登録していない|機器からの|接続を|断りました。|自分の|iPhone なら、|"
                 "「iPhone を追加」の|QR を|読み取ってください。"});
    }
    return std::nullopt;
}

// Proposes a button from the item, narrowed by the detail where only some causes can be helped.
// The result is not final: checkRow drops it when the panel does not offer that action.
std::optional<PanelButton> rowAction(const MCC::Row& row) {
    switch (row.item) {
        case MCC::Item::accepting:
            return PanelButton{localized({"受け入れをオンにする"}), "power",
                               PanelAction::of(K::startAcceptingFromChecks)};
        // The announcement that fails here is Avahi's; the firewall is what the desktop can
        // change about it.
        case MCC::Item::localNetwork:
            return PanelButton{localized({"ファイアウォールの設定を開く"}), "gearshape",
                               PanelAction::of(K::openSystemSettings, "firewall")};
        case MCC::Item::firewall:
            return PanelButton{localized({"ファイアウォールの設定を開く"}), "gearshape",
                               PanelAction::of(K::openSystemSettings, "firewall")};
        case MCC::Item::network:
        case MCC::Item::directConnect:
            // Only the two details that say direct connection is turned off lead to the settings.
            // Others on these items, such as noAddress or wifiOff, get no button because that
            // switch is not their cause.
            if (row.detail == MCC::Detail::noAddressDirectOff ||
                row.detail == MCC::Detail::directOff)
                return PanelButton{localized({"設定を開く"}), "gearshape",
                                   PanelAction::of(K::openMoreSettingsFromChecks)};
            return std::nullopt;
        case MCC::Item::refused:
            // A device refused for not being on the local network gets no button, since its
            // explanation asks for a change of Wi-Fi and not for pairing.
            if (row.detail == MCC::Detail::refusedUnpaired)
                return PanelButton{localized({"iPhone を追加"}), "qrcode",
                                   PanelAction::of(K::openPairing)};
            return std::nullopt;
        // The port and band items end here and are explained by text alone.
        default:
            return std::nullopt;
    }
}

}  // namespace

ConnectionCheckRow checkRow(const PanelInput& in, const MCC::Row& row) {
    ConnectionCheckRow m;
    m.item = row.item;
    m.status = row.status;
    switch (row.status) {
        case MCC::Status::ok:
            m.mark = "✓", m.markColor = Duvela::text;
            break;
        case MCC::Status::note:
            m.mark = "・", m.markColor = Duvela::secondaryText;
            break;
        case MCC::Status::problem:
            m.mark = "！", m.markColor = Duvela::warning;
            break;
    }
    m.title = title(row.item);
    // Leaving ok rows without detail and action is more than tidiness: an accepting row with the
    // none code would otherwise be described as off.
    if (row.status != MCC::Status::ok) {
        m.detail = detailText(in, row);
        m.action = rowAction(row);
        // Runs after the action is set and removes only the button, so the explanation stays even
        // when the panel cannot offer the remedy.
        if (m.action && !in.offers(m.action->action)) m.action.reset();
    }
    return m;
}

// showsAll affects which rows are listed and how the toggle reads. The counts and the note are
// taken from all the rows, so they stay the same when the person expands or folds the card.
ConnectionChecksCard checksCard(const PanelInput& in, bool showsAll) {
    const auto rows = MCC::rows(connectionFacts(in));
    ConnectionChecksCard m;
    m.title = localized({"この Mac で確かめたこと"});
    std::size_t problems = 0;
    for (const auto& row : rows) {
        // A note counts here as well as a problem. Eight rows with one note and one problem give
        // 2, which leaves an okCount of 6.
        if (row.status != MCC::Status::ok) ++problems;
        if (showsAll || row.status != MCC::Status::ok) m.rows.push_back(checkRow(in, row));
    }
    // Cannot wrap below zero, because each row adds at most one to problems.
    m.okCount = rows.size() - problems;
    m.note =
        problems == 0
            ? localized(
                  {"この Mac の|側には、|問題は|見つかりませんでした。|iPhone の|側は、|iPhone の|"
                   "Duvela の|「つながらないとき」で|確かめられます。"})
            : localized(
                  {"iPhone の|側は、|iPhone の|Duvela の|「つながらないとき」で|確かめられます。"});
    // Without an ok row there is nothing to hide or reveal, so the toggle stays empty. Its action
    // is left at the default in both forms.
    if (m.okCount >= 1) {
        m.toggle =
            showsAll ? PanelButton{localized({"問題の無い項目を隠す"}), "chevron.up", {}}
                     : PanelButton{fmt::format("ほか {} 件は問題なし", m.okCount), "checkmark", {}};
    }
    m.close = {localized({"閉じる"}), std::nullopt, PanelAction::of(K::closeConnectionChecks)};
    m.help = {localized({"サポートを見る"}), "questionmark.circle",
              PanelAction::of(K::openNotFoundHelp)};
    return m;
}

}  // namespace duvela::panel
