/*
 * Converts the pause notice to and from a JSON object with the same two keys, both required even
 * while `reason` is empty.
 */
#include "DuvelaProtocol/PauseMessage.h"

namespace duvela {

PauseMessage PauseMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PauseMessage");
    return {.paused = r.required<bool>("paused"), .reason = r.required<std::string>("reason")};
}

json::Value PauseMessage::encodeJSON() const {
    return json::ObjectWriter().put("paused", paused).put("reason", reason).take();
}

}  // namespace duvela
