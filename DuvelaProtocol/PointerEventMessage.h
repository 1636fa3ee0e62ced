// One pointer event from the phone (control message "pointer"): a tap, press, drag, release,
// scroll step or move at a point given as fractions of the picture, with an optional time stamp.
// Decoding is strict.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/InputFreshness.h"
#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct PointerEventMessage {
    enum class Kind { click, secondaryClick, down, drag, up, scroll, move };
    enum class Phase { began, changed, ended };
    static constexpr std::array<Phase, 3> allPhases = {Phase::began, Phase::changed, Phase::ended};

    Kind kind = Kind::click;
    double x = 0;
    double y = 0;
    std::optional<double> dx;
    std::optional<double> dy;
    std::optional<Phase> phase;
    std::optional<std::int64_t> frameWidth;
    std::optional<std::int64_t> frameHeight;
    std::optional<bool> returnsCursor;
    std::optional<bool> atCursor;
    std::optional<double> sentAtMacMs;
    std::optional<double> clockErrorMs;

    // Sets both stamp members, or clears both when there is no stamp.
    void applyStamp(const std::optional<InputStamp>& stamp);

    static PointerEventMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const PointerEventMessage&) const = default;
};

// The name under which the run log records a kind: "secondary_click" for a long press, the case
// name otherwise.
std::string_view logName(PointerEventMessage::Kind kind);

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::PointerEventMessage::Kind> {
    using E = duvela::PointerEventMessage::Kind;
    static constexpr std::array<std::pair<E, std::string_view>, 7> names = {{
        {E::click, "click"},
        {E::secondaryClick, "secondaryClick"},
        {E::down, "down"},
        {E::drag, "drag"},
        {E::up, "up"},
        {E::scroll, "scroll"},
        {E::move, "move"},
    }};
};

template <>
struct duvela::json::EnumNames<duvela::PointerEventMessage::Phase> {
    using E = duvela::PointerEventMessage::Phase;
    static constexpr std::array<std::pair<E, std::string_view>, 3> names = {{
        {E::began, "began"},
        {E::changed, "changed"},
        {E::ended, "ended"},
    }};
};
