// The records of the pairing exchange (`pairRequest` from the phone, `pairGrant` from the Mac),
// the decline reasons of `pairDeclined`, and the Bonjour names under which a paired Mac is found.
// Keys and secrets are plain byte fields here; who draws and keeps them is the pairing flow's
// business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaProtocol/Bytes.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PairRequestMessage {
    std::uint8_t protocolVersion = 0;
    std::string clientName;
    std::optional<std::string> deviceModel;
    std::optional<std::string> systemVersion;
    std::optional<std::string> previousDeviceID;
    std::optional<Bytes> previousProof;
    std::optional<std::vector<std::string>> features;

    static PairRequestMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PairRequestMessage&) const = default;
};

struct PairGrantMessage {
    std::string macID;
    std::string name;
    Bytes key;
    std::string deviceID;
    Bytes deviceSecret;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::optional<bool> linkKey;  // true or absent, never false

    static PairGrantMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PairGrantMessage&) const = default;
};

namespace PairDecline {
inline constexpr std::string_view tooManyDevices = "too_many_devices";
inline constexpr std::string_view storeFailed = "store_failed";
inline constexpr std::string_view ticketUsed = "ticket_used";
inline constexpr std::string_view closed = "closed";
inline constexpr std::string_view macBusy = "mac_busy";
inline constexpr std::string_view other = "other";
}  // namespace PairDecline

inline constexpr std::string_view bonjourServiceType = "_duvela._tcp";

namespace BonjourTXTKey {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view pv = "pv";
inline constexpr std::string_view fw = "fw";
}  // namespace BonjourTXTKey

}  // namespace duvela
