/*
 * Converts a named event to and from a JSON object. Both directions use the same three keys; only
 * a missing name is an error, since the time and detail may be absent.
 */
#include "DuvelaProtocol/ReceiverEventMessage.h"

#include <fmt/format.h>
#include <algorithm>

namespace duvela {

ReceiverEventMessage ReceiverEventMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "ReceiverEventMessage");
    return {.name = r.required<std::string>("name"),
            .ms = r.optional<double>("ms"),
            .detail = r.optional<std::string>("detail")};
}

json::Value ReceiverEventMessage::encodeJSON() const {
    return json::ObjectWriter().put("name", name).put("ms", ms).put("detail", detail).take();
}

}  // namespace duvela
