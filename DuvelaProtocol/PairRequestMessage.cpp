/*
 * Maps a pairing request to and from a JSON object, with the same member names in both directions
 * so that an encoded request can be read back.
 */
#include "DuvelaProtocol/PairRequestMessage.h"

namespace duvela {

PairRequestMessage PairRequestMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PairRequestMessage");
    PairRequestMessage m;
    m.protocolVersion = r.required<std::uint8_t>("protocolVersion");
    m.clientName = r.required<std::string>("clientName");
    // From here on the members are optional. Each is read independently, so previousDeviceID may
    // be present without previousProof, or the reverse; a caller that needs the pair must test
    // both.
    m.deviceModel = r.optional<std::string>("deviceModel");
    m.systemVersion = r.optional<std::string>("systemVersion");
    m.previousDeviceID = r.optional<std::string>("previousDeviceID");
    m.previousProof = r.optional<Bytes>("previousProof");
    m.features = r.optional<std::vector<std::string>>("features");
    return m;
}

json::Value PairRequestMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("protocolVersion", protocolVersion)
        .put("clientName", clientName)
        .put("deviceModel", deviceModel)
        .put("systemVersion", systemVersion)
        .put("previousDeviceID", previousDeviceID)
        .put("previousProof", previousProof)
        .put("features", features)
        .take();
}

}  // namespace duvela
