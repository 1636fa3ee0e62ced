/*
 * Converts the echo number to and from a JSON object with the member "seq", which decoding
 * requires.
 */
#include "DuvelaProtocol/ControlEchoMessage.h"

namespace duvela {

ControlEchoMessage ControlEchoMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "ControlEchoMessage");
    return {.seq = r.required<std::uint32_t>("seq")};
}

json::Value ControlEchoMessage::encodeJSON() const {
    return json::ObjectWriter().put("seq", seq).take();
}

}  // namespace duvela
