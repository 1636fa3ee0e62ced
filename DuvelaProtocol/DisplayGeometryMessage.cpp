/*
 * Converts the screen description to and from JSON and offers a cleaned copy for arithmetic.
 * Decoding and encoding share the same eleven keys, so a key changed in one must change in the
 * other. Decoding does not clean, so code that calculates with the values has to call `sanitized`
 * itself.
 */
#include "DuvelaProtocol/DisplayGeometryMessage.h"

#include <algorithm>
#include <cmath>

namespace duvela {

DisplayGeometryMessage DisplayGeometryMessage::sanitized() const {
    DisplayGeometryMessage copy = *this;
    // Only infinities and NaN are replaced; a finite zero or negative scale passes unchanged.
    if (!std::isfinite(copy.scale)) copy.scale = 1.0;
    if (copy.hingeAngleDeg && !std::isfinite(*copy.hingeAngleDeg)) copy.hingeAngleDeg.reset();
    if (copy.divisions) {
        std::erase_if(*copy.divisions, [](const RectValue& r) { return !r.isFinite(); });
        // One bad rectangle out of three leaves two. A list that arrived empty also becomes absent
        // here, so readers of the copy never meet an empty one.
        if (copy.divisions->empty()) copy.divisions.reset();
    }
    return copy;
}

DisplayGeometryMessage DisplayGeometryMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader reader(value, "DisplayGeometryMessage");
    DisplayGeometryMessage m;
    m.revision = reader.required<std::uint32_t>("revision");
    m.usableWidthPx = reader.required<std::int64_t>("usableWidthPx");
    m.usableHeightPx = reader.required<std::int64_t>("usableHeightPx");
    m.scale = reader.required<double>("scale");
    m.screenWidthPx = reader.optional<std::int64_t>("screenWidthPx");
    m.screenHeightPx = reader.optional<std::int64_t>("screenHeightPx");
    // Read leniently, unlike the numeric fields above.
    m.posture = reader.lenient<FoldPosture>("posture");
    m.hingeAngleDeg = reader.optional<double>("hingeAngleDeg");
    m.layout = reader.lenient<FoldLayoutKind>("layout");
    m.divisions = reader.lenient<std::vector<RectValue>>("divisions");
    m.textSize = reader.lenient<TextSizePreference>("textSize");
    return m;
}

json::Value DisplayGeometryMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("revision", revision)
        .put("usableWidthPx", usableWidthPx)
        .put("usableHeightPx", usableHeightPx)
        .put("scale", scale)
        .put("screenWidthPx", screenWidthPx)
        .put("screenHeightPx", screenHeightPx)
        .put("posture", posture)
        .put("hingeAngleDeg", hingeAngleDeg)
        .put("layout", layout)
        .put("divisions", divisions)
        .put("textSize", textSize)
        .take();
}

}  // namespace duvela
