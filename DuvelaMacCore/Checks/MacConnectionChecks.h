// Why a phone may not reach this computer, from one snapshot of facts the model gathers: a check
// row per item (accepting, local network, firewall, port, network, direct connect, Wi-Fi band,
// recent refusals), each with a status and a detail, and one line of text for the support report.
// Pure functions over values; every age is measured against the snapshot's own `now`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaMacCore/Checks/FirewallState.h"
#include "DuvelaMacCore/Rate/WiFiBandCheck.h"
#include "DuvelaProtocol/ManualAddress.h"

namespace duvela::MacConnectionChecks {

using Date = std::chrono::system_clock::time_point;

struct Facts {
    bool accepting = false;
    bool localNetworkDenied = false;
    bool bonjourMissing = false;
    FirewallState firewall;
    std::optional<std::uint16_t> tcpPort;
    // The video listener's; a fallback may have put it elsewhere than the control port.
    std::optional<std::uint16_t> udpPort;
    std::uint16_t fixedPort = ManualAddress::defaultPort;
    std::int64_t wifiAddresses = 0;
    std::int64_t wiredAddresses = 0;
    std::int64_t tetheringAddresses = 0;
    // On any other link that is up (a bridge, bond, VLAN, veth, tunnel): a network all the same.
    std::int64_t otherAddresses = 0;
    // False where the host has no direct link: its row is left out and nothing offers it.
    bool directLinkOffered = true;
    bool directConnect = true;
    std::optional<bool> directApplied;
    bool hasPairedDevices = true;
    std::optional<bool> wifiPowerOn;
    std::optional<WiFiBand> wifiBand;
    std::optional<Date> refusedNotLocalAt;
    std::optional<Date> refusedUnpairedAt;
    Date now = std::chrono::system_clock::now();

    friend bool operator==(const Facts&, const Facts&) = default;
};

enum class Status { ok, note, problem };
enum class Item { accepting, localNetwork, firewall, port, network, directConnect, band, refused };
enum class Detail {
    none,
    bonjourMissing,
    blockAll,
    appBlocked,
    unknown,
    notListening,
    automaticPort,
    noAddress,
    noAddressDirectOn,
    noAddressDirectOff,
    directOff,
    directPending,
    wifiOff,
    wifiPowerUnknown,
    band24,
    refusedNotLocal,
    refusedUnpaired,
};

inline constexpr std::array<Item, 8> allItems{
    Item::accepting, Item::localNetwork,  Item::firewall, Item::port,
    Item::network,   Item::directConnect, Item::band,     Item::refused,
};

// The raw texts that the support report shows, and the cases they name.
std::string_view rawValue(Status status);
std::string_view rawValue(Item item);
std::string_view rawValue(Detail detail);
std::optional<Status> statusFromRaw(std::string_view text);
std::optional<Item> itemFromRaw(std::string_view text);
std::optional<Detail> detailFromRaw(std::string_view text);

struct Row {
    Item item = Item::accepting;
    Status status = Status::ok;
    Detail detail = Detail::none;
    friend bool operator==(const Row&, const Row&) = default;
};

inline constexpr double recentRefusalSeconds = 600.0;

// One row per item, in the order of `allItems`; without a direct link, no direct-connect row.
std::vector<Row> rows(const Facts& facts);
bool hasIssue(const std::vector<Row>& rows);
// `route` is the raw text of the route over which a phone was last shown.
std::string reportLine(const Facts& facts, const std::optional<std::string>& route);
// "<minutes> 分前" for a refusal within the last ten minutes, otherwise "なし".
std::string refusalAge(const std::optional<Date>& date, const Facts& facts);

}  // namespace duvela::MacConnectionChecks
