#include "DuvelaProtocol/KeyboardResultMessage.h"

namespace duvela {

KeyboardResultMessage KeyboardResultMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "KeyboardResultMessage");
    return {.outcome = r.required<std::string>("outcome"),
            .id = r.optional<std::uint32_t>("id"),
            .postedUnits = r.optional<std::int64_t>("postedUnits")};
}

json::Value KeyboardResultMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("outcome", outcome)
        .put("id", id)
        .put("postedUnits", postedUnits)
        .take();
}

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
