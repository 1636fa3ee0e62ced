/*
 * Maps the hello record to and from a JSON object, with the same keys in both methods; a message
 * without a protocol version or client name fails to decode.
 */
#include "DuvelaProtocol/HelloMessage.h"

namespace duvela {

HelloMessage HelloMessage::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "HelloMessage");
    HelloMessage m;
    // Range-checked to 0 through 255, so 256 throws; whether the version is supported is not
    // judged here.
    m.protocolVersion = r.required<std::uint8_t>("protocolVersion");
    m.clientName = r.required<std::string>("clientName");
    m.deviceModel = r.optional<std::string>("deviceModel");
    m.systemVersion = r.optional<std::string>("systemVersion");
    m.features = r.optional<std::vector<std::string>>("features");
    m.route = r.optional<std::string>("route");
    m.deviceID = r.optional<std::string>("deviceID");
    // Carried as Base64 text; malformed text fails the whole message instead of leaving the proof
    // absent.
    m.deviceProof = r.optional<Bytes>("deviceProof");
    m.appVersion = r.optional<std::string>("appVersion");
    return m;
}

json::Value HelloMessage::encodeJSON() const {
    return json::ObjectWriter()
        .put("protocolVersion", protocolVersion)
        .put("clientName", clientName)
        .put("deviceModel", deviceModel)
        .put("systemVersion", systemVersion)
        .put("features", features)
        .put("route", route)
        .put("deviceID", deviceID)
        .put("deviceProof", deviceProof)
        .put("appVersion", appVersion)
        .take();
}

}  // namespace duvela
