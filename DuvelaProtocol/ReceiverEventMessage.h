// A named event the phone reports (control message "receiverEvent"): a name, an optional time in
// milliseconds and an optional free text. Decoding is strict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct ReceiverEventMessage {
    std::string name;
    std::optional<double> ms;
    std::optional<std::string> detail;

    static ReceiverEventMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const ReceiverEventMessage&) const = default;
};

}  // namespace duvela
