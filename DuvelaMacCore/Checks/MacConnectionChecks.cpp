/*
 * Reads one Facts snapshot in two separate ways: as check rows and as a line of Japanese text for
 * the support report. rows sends items through decide, which returns at the first test that
 * matches, so the order of its tests ranks the causes. reportLine does not use decide but words
 * the same facts itself, so a changed rule may have to be changed in both places. Both judge
 * refusals through isRecent. The name tables at the top serve both directions, from value to text
 * and back.
 */
#include "DuvelaMacCore/Checks/MacConnectionChecks.h"

#include <utility>

namespace duvela::MacConnectionChecks {

namespace {

// The array size must equal the number of entries. A spare slot would be zero-filled, pairing the
// first enumerator with an empty name, and fromName would then accept empty text.
constexpr std::array<std::pair<Status, std::string_view>, 3> statusNames{{
    {Status::ok, "ok"},
    {Status::note, "note"},
    {Status::problem, "problem"},
}};
constexpr std::array<std::pair<Item, std::string_view>, 8> itemNames{{
    {Item::accepting, "accepting"},
    {Item::localNetwork, "localNetwork"},
    {Item::firewall, "firewall"},
    {Item::port, "port"},
    {Item::network, "network"},
    {Item::directConnect, "directConnect"},
    {Item::band, "band"},
    {Item::refused, "refused"},
}};
constexpr std::array<std::pair<Detail, std::string_view>, 17> detailNames{{
    {Detail::none, "none"},
    {Detail::bonjourMissing, "bonjourMissing"},
    {Detail::blockAll, "blockAll"},
    {Detail::appBlocked, "appBlocked"},
    {Detail::unknown, "unknown"},
    {Detail::notListening, "notListening"},
    {Detail::automaticPort, "automaticPort"},
    {Detail::noAddress, "noAddress"},
    {Detail::noAddressDirectOn, "noAddressDirectOn"},
    {Detail::noAddressDirectOff, "noAddressDirectOff"},
    {Detail::directOff, "directOff"},
    {Detail::directPending, "directPending"},
    {Detail::wifiOff, "wifiOff"},
    {Detail::wifiPowerUnknown, "wifiPowerUnknown"},
    {Detail::band24, "band24"},
    {Detail::refusedNotLocal, "refusedNotLocal"},
    {Detail::refusedUnpaired, "refusedUnpaired"},
}};

template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
    for (const auto& [e, name] : names)
        if (e == value) return name;
    // A value without a table entry gives an empty view, so a new enumerator needs its entry here
    // as well. The views returned point at string literals and stay valid after the call.
    return {};
}

template <class E, std::size_t N>
std::optional<E> fromName(const std::array<std::pair<E, std::string_view>, N>& names,
                          std::string_view text) {
    for (const auto& [e, name] : names)
        if (name == text) return e;
    return std::nullopt;
}

// Seconds from `date` to the snapshot's time; negative for a date after it.
double ageSeconds(Date date, const Facts& facts) {
    return std::chrono::duration<double>(facts.now - date).count();
}

bool isRecent(const std::optional<Date>& date, const Facts& facts) {
    if (!date) return false;
    const double age = ageSeconds(*date, facts);
    // The range is half open: 0 and 599.9 seconds are recent, 600 is not. A date later than the
    // snapshot, as after the clock was set back, gives a negative age and is not recent.
    return age >= 0 && age < recentRefusalSeconds;
}

Row decide(Item item, const Facts& f) {
    auto row = [item](Status status, Detail detail) { return Row{item, status, detail}; };
    switch (item) {
        case Item::accepting:
            return f.accepting ? row(Status::ok, Detail::none) : row(Status::problem, Detail::none);
        case Item::localNetwork:
            // A denial outranks missing Bonjour, and missing Bonjour counts only while connections
            // are accepted.
            if (f.localNetworkDenied) return row(Status::problem, Detail::none);
            if (f.accepting && f.bonjourMissing) return row(Status::note, Detail::bonjourMissing);
            return row(Status::ok, Detail::none);
        case Item::firewall:
            // Three states are told apart: absent, off and on. This test must come first, because
            // the next line reads the value without checking it.
            if (!f.firewall.enabled) return row(Status::note, Detail::unknown);
            if (!*f.firewall.enabled) return row(Status::ok, Detail::none);
            // Blocking everything is named before blocking the application when both hold. An
            // unread blockAll gives no note of its own: with appBlocked known to be false the row
            // is still ok.
            if (f.firewall.blockAll == true) return row(Status::problem, Detail::blockAll);
            if (f.firewall.appBlocked == true) return row(Status::problem, Detail::appBlocked);
            // On, and the stream port's rules could not be read: nothing says phones get through.
            if (!f.firewall.appBlocked) return row(Status::note, Detail::unknown);
            return row(Status::ok, Detail::none);
        case Item::port:
            if (!f.tcpPort) return row(Status::note, Detail::notListening);
            // An absent UDP port is not compared. With a fixed port of 5000, TCP 5000 and UDP 5001
            // give the note, while TCP 5000 alone is ok.
            if (*f.tcpPort != f.fixedPort || (f.udpPort && *f.udpPort != f.fixedPort))
                return row(Status::note, Detail::automaticPort);
            return row(Status::ok, Detail::none);
        case Item::network: {
            const bool noAddress =
                f.wifiAddresses + f.wiredAddresses + f.tetheringAddresses + f.otherAddresses == 0;
            // Only the sum matters, so one address of any kind makes the row ok. Without one, a
            // direct link that is offered and switched on softens the problem to a note.
            if (noAddress && !f.directLinkOffered) return row(Status::problem, Detail::noAddress);
            if (noAddress && f.directConnect) return row(Status::note, Detail::noAddressDirectOn);
            if (noAddress) return row(Status::problem, Detail::noAddressDirectOff);
            return row(Status::ok, Detail::none);
        }
        case Item::directConnect:
            if (!f.directConnect) return row(Status::note, Detail::directOff);
            // Comparing the optional with false matches only a power state known to be off. An
            // unknown state passes on to the test further down, so a pending change is reported
            // ahead of it.
            if (f.wifiPowerOn == false) return row(Status::problem, Detail::wifiOff);
            // The setting is on here, so what a start would apply now is whether a phone is paired.
            if (f.accepting && f.directApplied && *f.directApplied != f.hasPairedDevices)
                return row(Status::note, Detail::directPending);
            if (!f.wifiPowerOn) return row(Status::note, Detail::wifiPowerUnknown);
            return row(Status::ok, Detail::none);
        case Item::band:
            // An unknown band is ok here, like the faster ones.
            if (f.wifiBand == WiFiBand::ghz2) return row(Status::note, Detail::band24);
            return row(Status::ok, Detail::none);
        case Item::refused:
            // A recent refusal for not being local hides a recent unpaired one, even when the
            // unpaired one is newer.
            if (isRecent(f.refusedNotLocalAt, f)) return row(Status::note, Detail::refusedNotLocal);
            if (isRecent(f.refusedUnpairedAt, f)) return row(Status::note, Detail::refusedUnpaired);
            return row(Status::ok, Detail::none);
    }
    return row(Status::ok, Detail::none);
}

std::string onOff(bool value) {
    return value ? "オン" : "オフ";
}

}  // namespace

std::string_view rawValue(Status status) {
    return nameOf(statusNames, status);
}
std::string_view rawValue(Item item) {
    return nameOf(itemNames, item);
}
std::string_view rawValue(Detail detail) {
    return nameOf(detailNames, detail);
}
std::optional<Status> statusFromRaw(std::string_view text) {
    return fromName(statusNames, text);
}
std::optional<Item> itemFromRaw(std::string_view text) {
    return fromName(itemNames, text);
}
std::optional<Detail> detailFromRaw(std::string_view text) {
    return fromName(detailNames, text);
}

std::vector<Row> rows(const Facts& facts) {
    std::vector<Row> result;
    result.reserve(allItems.size());
    for (Item item : allItems)
        if (item != Item::directConnect || facts.directLinkOffered)
            result.push_back(decide(item, facts));
    return result;
}

bool hasIssue(const std::vector<Row>& rows) {
    // A note counts as an issue too, not only a problem.
    for (const Row& row : rows)
        if (row.status != Status::ok) return true;
    return false;
}

std::string refusalAge(const std::optional<Date>& date, const Facts& facts) {
    if (!isRecent(date, facts)) return "なし";
    // The cast drops the fraction: 119 seconds give 1 minute. Since isRecent has passed, the
    // result lies between 0 and 9.
    const auto minutes = static_cast<int>(ageSeconds(*date, facts) / 60);
    return std::to_string(minutes) + " 分前";
}

std::string reportLine(const Facts& f, const std::optional<std::string>& route) {
    std::vector<std::string> parts;
    parts.push_back("受け入れ " + onOff(f.accepting));

    std::string direct = "直接つなぐ " + onOff(f.directConnect);
    // Unlike in decide, the setting may be off here, so it is part of the comparison. With the
    // setting off but still applied, true differs from false and the text says the change comes
    // with the next start of listening.
    const bool wouldApply = f.directConnect && f.hasPairedDevices;
    if (!f.directLinkOffered)
        direct = "直接つなぐ この Mac では使えない";
    else if (!f.directApplied)
        direct += "（待ち受けなし）";
    else if (f.accepting && *f.directApplied != wouldApply)
        direct += "（次の待ち受けから）";
    else
        direct += "（反映済み）";
    parts.push_back(std::move(direct));

    parts.push_back("最後に映した道 " + (route ? *route : std::string("なし")));
    parts.push_back("この Mac のネットワーク Wi-Fi " + std::to_string(f.wifiAddresses) + "・有線 " +
                    std::to_string(f.wiredAddresses) + "・インターネット共有 " +
                    std::to_string(f.tetheringAddresses) + "・ほか " +
                    std::to_string(f.otherAddresses));

    std::string band = "なし";
    if (f.wifiBand) {
        switch (*f.wifiBand) {
            case WiFiBand::ghz2:
                band = "2.4";
                break;
            case WiFiBand::ghz5:
                band = "5";
                break;
            case WiFiBand::ghz6:
                band = "6";
                break;
        }
    }
    parts.push_back("Wi-Fi 電源 " + (f.wifiPowerOn ? onOff(*f.wifiPowerOn) : std::string("不明")) +
                    "・帯 " + band);

    std::string port = "待ち受けのポート ";
    if (!f.tcpPort) {
        port += "なし";
    } else {
        // An absent UDP port is taken to equal the TCP port, so a single number is printed. TCP
        // 7000 with UDP 7001 prints both, each with its protocol.
        const std::uint16_t udp = f.udpPort.value_or(*f.tcpPort);
        port += udp == *f.tcpPort
                    ? std::to_string(*f.tcpPort)
                    : "TCP " + std::to_string(*f.tcpPort) + "・UDP " + std::to_string(udp);
        if (*f.tcpPort != f.fixedPort || udp != f.fixedPort) port += "（自動）";
    }
    parts.push_back(std::move(port));

    std::string firewall = "ファイアウォール ";
    if (!f.firewall.enabled)
        firewall += "不明";
    else if (f.firewall.blocksIncoming())
        firewall += "止めている";
    else if (!*f.firewall.enabled || f.firewall.appBlocked == false)
        firewall += "止めていない";
    else
        firewall += "オン（待ち受けのポートの許可は読めない）";
    parts.push_back(std::move(firewall));

    parts.push_back(std::string("Bonjour の公開 ") + (f.bonjourMissing ? "来ない" : "あり"));
    parts.push_back("最近断った接続 同じネットワークでない " + refusalAge(f.refusedNotLocalAt, f) +
                    "・登録していない " + refusalAge(f.refusedUnpairedAt, f));

    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += "、";
        line += parts[i];
    }
    return line;
}

}  // namespace duvela::MacConnectionChecks
