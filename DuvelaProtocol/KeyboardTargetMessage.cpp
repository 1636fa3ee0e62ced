/*
 * Uses one JSON shape for question and answer, so every member is optional and the caller tells
 * the two apart by which members are set.
 */
#include "DuvelaProtocol/KeyboardTargetMessage.h"

namespace duvela {

KeyboardTargetMessage KeyboardTargetMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "KeyboardTargetMessage");
    return {.open = r.optional<bool>("open"),
            .name = r.optional<std::string>("name"),
            .blocked = r.optional<bool>("blocked")};
}

json::Value KeyboardTargetMessage::encodeJSON() const {
    return json::ObjectWriter().put("open", open).put("name", name).put("blocked", blocked).take();
}

}  // namespace duvela
