/*
 * Converts keyboard messages to and from JSON under the same five member names in both directions;
 * a name changed on one side only would make that member read as absent, without an error.
 */
#include "DuvelaProtocol/KeyboardInputMessage.h"

namespace duvela {

// Overwrites both time fields together, so passing no stamp also clears an earlier one.
void KeyboardInputMessage::applyStamp(const std::optional<InputStamp>& stamp) {
    sentAtMacMs = stamp ? std::optional(stamp->sentAtMacMs) : std::nullopt;
    clockErrorMs = stamp ? std::optional(stamp->clockErrorMs) : std::nullopt;
}

KeyboardInputMessage KeyboardInputMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "KeyboardInputMessage");
    KeyboardInputMessage m;
    m.text = r.lenient<std::string>("text");
    m.key = r.lenient<Key>("key");
    m.id = r.lenient<std::uint32_t>("id");
    m.sentAtMacMs = r.lenient<double>("sentAtMacMs");
    m.clockErrorMs = r.lenient<double>("clockErrorMs");
    return m;
}

json::Value KeyboardInputMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("text", text)
        .put("key", key)
        .put("id", id)
        .put("sentAtMacMs", sentAtMacMs)
        .put("clockErrorMs", clockErrorMs)
        .take();
}

}  // namespace duvela
