/*
 * Reads and writes the answer as JSON. Decoding insists on `outcome`, whereas `id` and
 * `postedUnits` may be absent, so a caller must test those two before use.
 */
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

}  // namespace duvela
