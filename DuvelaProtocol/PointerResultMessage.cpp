/*
 * Converts the pointer answer to and from JSON; `outcome` is required and stays plain text, so
 * texts beyond the header's constants still decode.
 */
#include "DuvelaProtocol/PointerResultMessage.h"

namespace duvela {

PointerResultMessage PointerResultMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PointerResultMessage");
    return {.outcome = r.required<std::string>("outcome"),
            .count = r.optional<std::int64_t>("count")};
}

json::Value PointerResultMessage::encodeJSON() const {
    return json::ObjectWriter().put("outcome", outcome).put("count", count).take();
}

}  // namespace duvela
