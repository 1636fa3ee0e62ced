// A rectangle of four doubles as the protocol carries it ({"x", "y", "w", "h"}), with the few
// geometric helpers the display-side rules need. A negative width or height is read the usual
// graphics way: the rectangle is standardised before its edges are taken.
#pragma once

#include <optional>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

struct RectValue {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    double minX() const { return w < 0 ? x + w : x; }
    double maxX() const { return w < 0 ? x : x + w; }
    double minY() const { return h < 0 ? y + h : y; }
    double maxY() const { return h < 0 ? y : y + h; }
    double width() const { return maxX() - minX(); }
    double height() const { return maxY() - minY(); }
    bool isEmpty() const { return !(width() > 0 && height() > 0); }
    bool isFinite() const;

    // The common part of two rectangles; nothing when they do not meet (touching edges meet
    // in a rectangle of zero width or height).
    static std::optional<RectValue> intersection(const RectValue& a, const RectValue& b);
    static RectValue fromEdges(double minX, double minY, double maxX, double maxY) {
        return {minX, minY, maxX - minX, maxY - minY};
    }

    static RectValue decodeJSON(const json::Value& value);
    json::Value encodeJSON() const;
    bool operator==(const RectValue&) const = default;
};

}  // namespace duvela
