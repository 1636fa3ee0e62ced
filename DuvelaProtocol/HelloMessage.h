// The phone's first message on the stream connection (control message "hello"): who it is, what
// it supports and its proof for this connection. The proof is a byte field here; the secure
// transport makes and checks it. Decoding is strict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct HelloMessage {
    std::uint8_t protocolVersion = 0;
    std::string clientName;
    std::optional<std::string> deviceModel;
    std::optional<std::string> systemVersion;
    std::optional<std::vector<std::string>> features;
    std::optional<std::string> route;  // a connection route value as the phone sees it
    std::optional<std::string> deviceID;
    std::optional<Bytes> deviceProof;
    std::optional<std::string> appVersion;

    static HelloMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const HelloMessage&) const = default;
};

}  // namespace duvela
