// The Mac's answer to one keyboard message (control message "keyboardResult"). Outcome texts are
// open: a reader keeps any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct KeyboardResultMessage {
    static constexpr std::string_view posted = "posted";
    static constexpr std::string_view ignored = "ignored";
    static constexpr std::string_view interrupted = "interrupted";
    static constexpr std::string_view notOnPhoneScreen = "notOnPhoneScreen";
    static constexpr std::string_view macTyping = "macTyping";
    static constexpr std::string_view off = "off";
    static constexpr std::string_view needsPermission = "needsPermission";
    static constexpr std::string_view limited = "limited";
    static constexpr std::string_view late = "late";
    static constexpr std::string_view tooLong = "tooLong";
    static constexpr std::string_view cannotConfirmTarget = "cannotConfirmTarget";
    static constexpr std::string_view tapNotDone = "tapNotDone";
    static constexpr std::string_view frontChanged = "frontChanged";

    std::string outcome;
    std::optional<std::uint32_t> id;
    std::optional<std::int64_t> postedUnits;  // only with "interrupted", in UTF-16 code units

    static KeyboardResultMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const KeyboardResultMessage&) const = default;
};

}  // namespace duvela
