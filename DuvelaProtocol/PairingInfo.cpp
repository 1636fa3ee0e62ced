#include "DuvelaProtocol/PairingInfo.h"

#include <array>
#include <utility>

#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/PairingURL.h"

namespace duvela {

namespace {

const std::string* find(const pairing_url::Items& items, std::string_view name) {
    const auto it = items.find(name);
    return it == items.end() ? nullptr : &it->second;
}

}  // namespace

bool PairingInfo::hasDeviceSecret() const {
    return deviceID.has_value() && deviceSecret && deviceSecret->size() == pairing_url::keyLength;
}

std::optional<Bytes> PairingInfo::linkSecret() const {
    if (!hasDeviceSecret() || linkKey != true) return std::nullopt;
    return deviceSecret;
}

std::string PairingInfo::url() const {
    std::string joined;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += hosts[i];
    }
    const std::array<std::pair<std::string_view, std::string>, 6> items{{
        {"v", "1"},
        {"id", macID},
        {"n", name},
        {"k", pairing_url::keyText(key)},
        {"a", std::move(joined)},
        {"p", std::to_string(port)},
    }};
    return pairing_url::write(items);
}

std::optional<PairingInfo> PairingInfo::parse(std::string_view url) {
    const auto items = pairing_url::read(url);
    if (!items) return std::nullopt;
    const std::string* version = find(*items, "v");
    if (version == nullptr || *version != "1") return std::nullopt;
    const std::string* id = find(*items, "id");
    if (id == nullptr || !pairing_url::isUUID(*id)) return std::nullopt;
    const std::string* keyText = find(*items, "k");
    if (keyText == nullptr) return std::nullopt;
    auto key = pairing_url::readKey(*keyText);
    if (!key) return std::nullopt;
    const std::string* portText = find(*items, "p");
    if (portText == nullptr) return std::nullopt;
    const auto port = pairing_url::readPort(*portText);
    if (!port) return std::nullopt;
    const std::string* list = find(*items, "a");
    auto hosts = pairing_url::privateHosts(list ? *list : std::string_view());
    if (!hosts) return std::nullopt;
    const std::string* nameText = find(*items, "n");

    PairingInfo info;
    info.macID = pairing_url::upper(*id);
    info.name = DisplayText::clean(nameText ? *nameText : pairing_url::defaultName,
                                   pairing_url::maxNameCharacters, pairing_url::defaultName);
    info.key = std::move(*key);
    info.hosts = std::move(*hosts);
    info.port = *port;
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
