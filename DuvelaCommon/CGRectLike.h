// A rectangle as components log it ({"x", "y", "w", "h"}, four doubles). Only the log form: the
// geometry itself is DuvelaBase's PointRect and PixelRect.
#pragma once

#include "DuvelaBase/Geometry.h"
#include "DuvelaCommon/JSONValue.h"

namespace duvela {

struct CGRectLike {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    static CGRectLike of(const PointRect& r) { return {r.x, r.y, r.width, r.height}; }

    JSONValue jsonValue() const {
        return JSONValue::object({{"x", x}, {"y", y}, {"w", w}, {"h", h}});
    }
    friend bool operator==(const CGRectLike&, const CGRectLike&) = default;
};

}  // namespace duvela
