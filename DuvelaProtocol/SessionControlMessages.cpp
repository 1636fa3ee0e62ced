/*
 * Converts three small control records to and from JSON objects, each under the same keys in both
 * directions.
 */
#include "DuvelaProtocol/SessionControlMessages.h"

namespace duvela {

DisconnectMessage DisconnectMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "DisconnectMessage");
    return {.reason = r.required<std::string>("reason")};
}

json::Value DisconnectMessage::encodeJSON() const {
    return json::ObjectWriter().put("reason", reason).take();
}

PauseMessage PauseMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PauseMessage");
    // Both keys are required in either state, so a message that ends a pause must still carry a
    // reason, which is the empty text. The encoder meets this by writing both unconditionally.
    return {.paused = r.required<bool>("paused"), .reason = r.required<std::string>("reason")};
}

json::Value PauseMessage::encodeJSON() const {
    return json::ObjectWriter().put("paused", paused).put("reason", reason).take();
}

ControlEchoMessage ControlEchoMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "ControlEchoMessage");
    return {.seq = r.required<std::uint32_t>("seq")};
}

json::Value ControlEchoMessage::encodeJSON() const {
    return json::ObjectWriter().put("seq", seq).take();
}

}  // namespace duvela
