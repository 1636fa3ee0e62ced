// The phone's description of its screen (control message "displayGeometry") and the string
// enumerations it shares with the session settings. The Mac's geometry follower turns it into
// display modes; this type only carries and cleans the values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/RectValue.h"

namespace duvela {

enum class FoldPosture { unavailable, noHinge, unknown, closed, partiallyOpen, fullyOpen };
enum class FoldLayoutKind { full, top, leading };
enum class TextSizePreference { large, standard, spacious, native };

inline constexpr std::array<TextSizePreference, 4> allTextSizePreferences = {
    TextSizePreference::large, TextSizePreference::standard, TextSizePreference::spacious,
    TextSizePreference::native};

struct DisplayGeometryMessage {
    std::uint32_t revision = 0;
    std::int64_t usableWidthPx = 0;
    std::int64_t usableHeightPx = 0;
    double scale = 1.0;
    std::optional<std::int64_t> screenWidthPx;
    std::optional<std::int64_t> screenHeightPx;
    std::optional<FoldPosture> posture;
    std::optional<double> hingeAngleDeg;
    std::optional<FoldLayoutKind> layout;
    std::optional<std::vector<RectValue>> divisions;
    std::optional<TextSizePreference> textSize;

    // A copy safe to compute with: non-finite scale becomes 1.0, a non-finite hinge angle and
    // divisions holding a non-finite number go, and an emptied division list becomes absent.
    DisplayGeometryMessage sanitized() const;

    // Tolerant for posture, layout, divisions and textSize; strict for everything else.
    static DisplayGeometryMessage decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const DisplayGeometryMessage&) const = default;
};

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::FoldPosture> {
    using E = duvela::FoldPosture;
    static constexpr std::array<std::pair<E, std::string_view>, 6> names = {{
        {E::unavailable, "unavailable"},
        {E::noHinge, "noHinge"},
        {E::unknown, "unknown"},
        {E::closed, "closed"},
        {E::partiallyOpen, "partiallyOpen"},
        {E::fullyOpen, "fullyOpen"},
    }};
};

template <>
struct duvela::json::EnumNames<duvela::FoldLayoutKind> {
    using E = duvela::FoldLayoutKind;
    static constexpr std::array<std::pair<E, std::string_view>, 3> names = {{
        {E::full, "full"},
        {E::top, "top"},
        {E::leading, "leading"},
    }};
};

template <>
struct duvela::json::EnumNames<duvela::TextSizePreference> {
    using E = duvela::TextSizePreference;
    static constexpr std::array<std::pair<E, std::string_view>, 4> names = {{
        {E::large, "large"},
        {E::standard, "standard"},
        {E::spacious, "spacious"},
        {E::native, "native"},
    }};
};
