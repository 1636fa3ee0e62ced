// The small records that steer a running session: why a side closes (`DisconnectMessage`),
// whether the picture is paused (`PauseMessage`) and the Mac's echo of a control sequence number
// (`ControlEchoMessage`). All decode strictly. Reason texts are open: any text is a valid reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct DisconnectMessage {
    static constexpr std::string_view macUser = "macUser";
    static constexpr std::string_view macStopped = "macStopped";
    static constexpr std::string_view prepareFailed = "prepareFailed";
    static constexpr std::string_view receiverUser = "receiverUser";
    static constexpr std::string_view pairingReset = "pairingReset";
    static constexpr std::string_view receiverTooOld = "receiverTooOld";
    static constexpr std::string_view macTooOld = "macTooOld";
    static constexpr std::string_view deviceRemoved = "deviceRemoved";
    static constexpr std::string_view deviceNotVerified = "deviceNotVerified";
    static constexpr std::string_view macRelaunch = "macRelaunch";
    static constexpr std::string_view macRemoved = "macRemoved";

    std::string reason;

    static DisconnectMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const DisconnectMessage&) const = default;
};

struct PauseMessage {
    static constexpr std::string_view macUser = "macUser";
    static constexpr std::string_view screensSleep = "screensSleep";

    bool paused = false;
    std::string reason;  // "" when not paused

    static PauseMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PauseMessage&) const = default;
};

struct ControlEchoMessage {
    std::uint32_t seq = 0;

    static ControlEchoMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const ControlEchoMessage&) const = default;
};

}  // namespace duvela
