// Whether the Mac's picture is paused and why (control message "pause"); the reason is ""
// while not paused. Decoding is strict.
#pragma once

#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PauseMessage {
    static constexpr std::string_view macUser = "macUser";
    static constexpr std::string_view screensSleep = "screensSleep";

    bool paused = false;
    std::string reason;  // "" when not paused

    static PauseMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PauseMessage&) const = default;
};

}  // namespace duvela
