// A rectangle of four doubles as components log it ({"x", "y", "w", "h"}), in whatever unit the
// caller uses; a plain value.
#pragma once

#include "DuvelaCommon/JSONValue.h"

namespace duvela {

struct CGRectLike {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;

    JSONValue jsonValue() const {
        return JSONValue::object({{"x", x}, {"y", y}, {"w", w}, {"h", h}});
    }
    friend bool operator==(const CGRectLike&, const CGRectLike&) = default;
};

}  // namespace duvela
