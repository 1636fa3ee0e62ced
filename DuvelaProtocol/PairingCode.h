// What a scanned pairing QR code holds: a one-time ticket or the older direct form. The phone
// side reads it; the host only writes tickets. Pure values.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "DuvelaProtocol/PairingInfo.h"
#include "DuvelaProtocol/PairingTicket.h"

namespace duvela {

struct PairingCode {
    std::variant<PairingInfo, PairingTicket> value;

    bool isTicket() const { return std::holds_alternative<PairingTicket>(value); }
    const PairingTicket* ticket() const { return std::get_if<PairingTicket>(&value); }
    const PairingInfo* direct() const { return std::get_if<PairingInfo>(&value); }

    // A ticket when the URL reads as one, else the direct form, else nothing.
    static std::optional<PairingCode> parse(std::string_view url);
    // A pairing URL of a version newer than the readers understand (an integer above 2).
    static bool isNewerVersion(std::string_view url);

    friend bool operator==(const PairingCode&, const PairingCode&) = default;
};

}  // namespace duvela
