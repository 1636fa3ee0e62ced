// Why a side closes the control connection (control message "disconnect"). Reason texts are
// open: a reader accepts any text and shows or logs one it does not know as it is.
#pragma once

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

}  // namespace duvela
