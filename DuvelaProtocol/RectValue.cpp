/*
 * Holds the finiteness test, overlap and JSON form of a rectangle; the overlap works on
 * standardised edges, while JSON carries the raw members, so a negative width survives a round
 * trip.
 */
#include "DuvelaProtocol/RectValue.h"

#include <algorithm>
#include <cmath>

namespace duvela {

bool RectValue::isFinite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h);
}

// Takes the larger lower edge and the smaller upper edge on each axis: spans 0 to 10 and 5 to 15
// give 5 to 10, stored as x 5, w 5.
std::optional<RectValue> RectValue::intersection(const RectValue& a, const RectValue& b) {
    const double x0 = std::max(a.minX(), b.minX());
    const double y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX());
    const double y1 = std::min(a.maxY(), b.maxY());
    // Written so that NaN edges count as not meeting.
    if (!(x0 <= x1 && y0 <= y1)) return std::nullopt;
    return fromEdges(x0, y0, x1, y1);
}

RectValue RectValue::decodeJSON(const json::Value& value) {
    json::ObjectReader reader(value, "RectValue");
    return {reader.required<double>("x"), reader.required<double>("y"),
            reader.required<double>("w"), reader.required<double>("h")};
}

json::Value RectValue::encodeJSON() const {
    return json::ObjectWriter().put("x", x).put("y", y).put("w", w).put("h", h).take();
}

}  // namespace duvela
