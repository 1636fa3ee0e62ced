/*
 * Maps a pairing grant to and from a JSON object; both directions use the same member names, so a
 * name changed in one must change in the other.
 */
#include "DuvelaProtocol/PairGrantMessage.h"

namespace duvela {

PairGrantMessage PairGrantMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PairGrantMessage");
    PairGrantMessage m;
    m.macID = r.required<std::string>("macID");
    m.name = r.required<std::string>("name");
    m.key = r.required<Bytes>("key");
    m.deviceID = r.required<std::string>("deviceID");
    m.deviceSecret = r.required<Bytes>("deviceSecret");
    m.port = r.required<std::uint16_t>("port");
    m.hosts = r.required<std::vector<std::string>>("hosts");
    // The one member read as optional: an absent value stays an empty optional, distinct from an
    // explicit true or false.
    m.linkKey = r.optional<bool>("linkKey");
    return m;
}

json::Value PairGrantMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("macID", macID)
        .put("name", name)
        .put("key", key)
        .put("deviceID", deviceID)
        .put("deviceSecret", deviceSecret)
        .put("port", port)
        .put("hosts", hosts)
        .put("linkKey", linkKey)
        .take();
}

}  // namespace duvela
