/*
 * Maps the message to and from a JSON object with one required text, `reason`, without comparing
 * it to the named constants.
 */
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

DisconnectMessage DisconnectMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "DisconnectMessage");
    return {.reason = r.required<std::string>("reason")};
}

json::Value DisconnectMessage::encodeJSON() const {
    return json::ObjectWriter().put("reason", reason).take();
}

}  // namespace duvela
