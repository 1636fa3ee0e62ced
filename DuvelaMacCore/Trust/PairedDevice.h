// One paired phone as the Mac remembers it. The list of them is stored as the compact JSON text
// of an array of these records (one settings value of bytes); each phone's link secret lives
// apart, in the keychain. Values are plain; the pairing book holds and changes them.
#pragma once

#include <optional>
#include <string>

#include "DuvelaMacCore/Trust/ReferenceDate.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PairedDevice {
    std::string id;
    std::string name;
    std::optional<std::string> model;
    ReferenceDate addedAt;
    std::optional<ReferenceDate> lastSeen;
    // The earlier entry this one replaces, while that replacement is pending.
    std::optional<std::string> replaces;
    // True marks the phone view-only; absent and false both mean not marked.
    std::optional<bool> viewOnly;
    std::optional<std::string> appVersion;

    PairedDevice(std::string id, std::string name, std::optional<std::string> model,
                 ReferenceDate addedAt, std::optional<ReferenceDate> lastSeen = std::nullopt,
                 std::optional<std::string> replaces = std::nullopt,
                 std::optional<bool> viewOnly = std::nullopt);

    bool isViewOnly() const { return viewOnly == true; }

    // Strict: a missing or null required key, or any key of the wrong JSON type, throws
    // json::JSONDecodingFailure. Unknown keys are ignored; absent optionals are left out.
    static PairedDevice decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;

    bool operator==(const PairedDevice&) const = default;
};

}  // namespace duvela
