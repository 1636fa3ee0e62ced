/*
 * Moves a pointer event between its struct and its JSON object, fills in its time stamp and names
 * its kind for the log. `decodeJSON` and `encodeJSON` have to use the same keys, so a new member
 * needs a line in both.
 */
#include "DuvelaProtocol/PointerEventMessage.h"

namespace duvela {

// Both members are assigned on either path, so a message used again without a stamp does not keep
// the time of an earlier event.
void PointerEventMessage::applyStamp(const std::optional<InputStamp>& stamp) {
    sentAtMacMs = stamp ? std::optional(stamp->sentAtMacMs) : std::nullopt;
    clockErrorMs = stamp ? std::optional(stamp->clockErrorMs) : std::nullopt;
}

// Only the secondary click differs from its JSON name, "secondaryClick"; the other kinds share one
// text between log and wire.
std::string_view logName(PointerEventMessage::Kind kind) {
    if (kind == PointerEventMessage::Kind::secondaryClick) return "secondary_click";
    return json::enumName(kind);
}

PointerEventMessage PointerEventMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PointerEventMessage");
    PointerEventMessage m;
    // Just `kind`, `x` and `y` are required; the nine members after them stay empty when the peer
    // leaves them out.
    m.kind = r.required<Kind>("kind");
    m.x = r.required<double>("x");
    m.y = r.required<double>("y");
    m.dx = r.optional<double>("dx");
    m.dy = r.optional<double>("dy");
    m.phase = r.optional<Phase>("phase");
    m.frameWidth = r.optional<std::int64_t>("frameWidth");
    m.frameHeight = r.optional<std::int64_t>("frameHeight");
    m.returnsCursor = r.optional<bool>("returnsCursor");
    m.atCursor = r.optional<bool>("atCursor");
    m.sentAtMacMs = r.optional<double>("sentAtMacMs");
    m.clockErrorMs = r.optional<double>("clockErrorMs");
    return m;
}

json::Value PointerEventMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("kind", kind)
        .put("x", x)
        .put("y", y)
        .put("dx", dx)
        .put("dy", dy)
        .put("phase", phase)
        .put("frameWidth", frameWidth)
        .put("frameHeight", frameHeight)
        .put("returnsCursor", returnsCursor)
        .put("atCursor", atCursor)
        .put("sentAtMacMs", sentAtMacMs)
        .put("clockErrorMs", clockErrorMs)
        .take();
}

}  // namespace duvela
