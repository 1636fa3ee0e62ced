// The Mac's short answer about what became of the phone's pointer input (control message
// "pointerResult"), with its outcome texts and the limits the stream server sends it within.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PointerResultMessage {
    static constexpr std::string_view placed = "placed";
    static constexpr std::string_view stale = "stale";
    static constexpr std::string_view layoutChanging = "layout_changing";
    static constexpr std::string_view busy = "busy";
    static constexpr std::string_view limited = "limited";
    static constexpr std::string_view late = "late";

    static constexpr int maxPerConnection = 5;
    static constexpr std::uint64_t minIntervalNs = 1'000'000'000;

    std::string outcome;
    std::optional<std::int64_t> count;

    static PointerResultMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PointerResultMessage&) const = default;
};

}  // namespace duvela
