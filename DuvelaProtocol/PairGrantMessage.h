// The Mac's grant of a pairing (control message "pairGrant"): its identity, name, port and
// addresses, and the phone's new device id and keys, carried here as plain byte fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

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

}  // namespace duvela
