// The phone's request to be paired (control message "pairRequest", the first message on a
// pairing connection). The previous proof is a byte field here; the pairing flow checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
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

}  // namespace duvela
