/*
 * Reads and writes the direct pairing form, as a URL and as JSON. The URL path goes through the
 * shared field functions with version "1" and key item "k", which check what they read; the JSON
 * path copies members without those length, port or address checks.
 */
#include "DuvelaProtocol/PairingInfo.h"

#include <utility>

#include "DuvelaProtocol/PairingURL.h"

namespace duvela {

bool PairingInfo::hasDeviceSecret() const {
    return deviceID.has_value() && deviceSecret && deviceSecret->size() == pairing_url::keyLength;
}

std::optional<Bytes> PairingInfo::linkSecret() const {
    // An absent linkKey compares unequal to true, so absent and false both give nothing. The
    // secret must also have passed the id and length test.
    if (!hasDeviceSecret() || linkKey != true) return std::nullopt;
    return deviceSecret;
}

std::string PairingInfo::url() const {
    return pairing_url::writeFields("1", "k", macID, name, key, hosts, port);
}

std::optional<PairingInfo> PairingInfo::parse(std::string_view url) {
    // The result's otherHosts are not carried over, since this form has no field for them.
    auto fields = pairing_url::readFields(url, "1", "k");
    if (!fields) return std::nullopt;
    PairingInfo info;
    info.macID = std::move(fields->macID);
    info.name = std::move(fields->name);
    info.key = std::move(fields->key);
    info.hosts = std::move(fields->hosts);
    info.port = fields->port;
    return info;
}

PairingInfo PairingInfo::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PairingInfo");
    PairingInfo info;
    info.macID = r.required<std::string>("macID");
    info.name = r.required<std::string>("name");
    info.key = r.required<Bytes>("key");
    info.hosts = r.required<std::vector<std::string>>("hosts");
    info.port = r.required<std::uint16_t>("port");
    info.deviceID = r.optional<std::string>("deviceID");
    info.deviceSecret = r.optional<Bytes>("deviceSecret");
    info.linkKey = r.optional<bool>("linkKey");
    return info;
}

json::Value PairingInfo::encodeJSON() const {
    return json::ObjectWriter()
        .put("macID", macID)
        .put("name", name)
        .put("key", key)
        .put("hosts", hosts)
        .put("port", port)
        .put("deviceID", deviceID)
        .put("deviceSecret", deviceSecret)
        .put("linkKey", linkKey)
        .take();
}

}  // namespace duvela
