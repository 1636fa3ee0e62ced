// The older direct pairing form: the fields of a pairing grant, with the pairing's 32-byte key in
// place of a one-time token. Its URL carries that long-lived key, so the host never writes,
// shows or logs one; the reader and the JSON serve the phone side and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PairingInfo {
    std::string macID;
    std::string name;
    Bytes key;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::optional<std::string> deviceID;
    std::optional<Bytes> deviceSecret;
    std::optional<bool> linkKey;

    // True when the phone holds a 32-byte link secret under an id the host gave it.
    bool hasDeviceSecret() const;
    // That secret, when it also serves as the phone's pre-shared key.
    std::optional<Bytes> linkSecret() const;

    // The version-1 URL; the device fields are never written.
    std::string url() const;
    // The device fields of the result are absent.
    static std::optional<PairingInfo> parse(std::string_view url);

    static PairingInfo decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;

    friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

}  // namespace duvela
