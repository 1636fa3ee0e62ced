// The Mac's problem-mark code sent to a phone, so that a support report made on the Mac can be
// matched with the phone's own records. Payload of the control message "macProblemMark".
#pragma once

#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct MacProblemMarkMessage {
    // Digits 2-9 and capitals without I, L and O: nothing that reads like another character.
    static constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    static constexpr std::size_t codeLength = 4;

    std::string code;

    static bool isValidCode(std::string_view text);

    static MacProblemMarkMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const MacProblemMarkMessage&) const = default;
};

}  // namespace duvela
