// The Mac's answer to the echo number of a receiver statistics message (control message
// "controlEcho"), by which the phone tells that the control channel still answers.
#pragma once

#include <cstdint>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct ControlEchoMessage {
    std::uint32_t seq = 0;

    static ControlEchoMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const ControlEchoMessage&) const = default;
};

}  // namespace duvela
