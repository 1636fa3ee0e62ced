// Which application would receive the typing (control message "keyboardTarget"): the phone sends
// `open`, the Mac answers with `name` and `blocked`. Decoding is strict.
#pragma once

#include <optional>
#include <string>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct KeyboardTargetMessage {
    static constexpr int maxNameLength = 40;

    std::optional<bool> open;
    std::optional<std::string> name;
    std::optional<bool> blocked;

    static KeyboardTargetMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const KeyboardTargetMessage&) const = default;
};

}  // namespace duvela
