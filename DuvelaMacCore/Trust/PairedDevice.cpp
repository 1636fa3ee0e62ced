/*
 * Converts a paired phone's record to and from its JSON object. `decodeJSON` and `encodeJSON` must
 * use the same keys and types, or a stored list would no longer read back equal.
 */
#include "DuvelaMacCore/Trust/PairedDevice.h"

namespace duvela {

PairedDevice::PairedDevice(std::string id, std::string name, std::optional<std::string> model,
                           ReferenceDate addedAt, std::optional<ReferenceDate> lastSeen,
                           std::optional<std::string> replaces, std::optional<bool> viewOnly)
    : id(std::move(id)),
      name(std::move(name)),
      model(std::move(model)),
      addedAt(addedAt),
      lastSeen(lastSeen),
      replaces(std::move(replaces)),
      viewOnly(viewOnly) {}

PairedDevice PairedDevice::decodeJSON(const json::Value& value) {
    json::ObjectReader r(value, "PairedDevice");
    PairedDevice device(r.required<std::string>("id"), r.required<std::string>("name"),
                        r.optional<std::string>("model"),
                        ReferenceDate{r.required<double>("addedAt")});
    // Dates travel as plain numbers of seconds, so an optional one is wrapped by hand and stays
    // unset when the key is absent.
    if (auto seen = r.optional<double>("lastSeen")) device.lastSeen = ReferenceDate{*seen};
    device.replaces = r.optional<std::string>("replaces");
    device.viewOnly = r.optional<bool>("viewOnly");
    // `appVersion` is not a constructor parameter, so it has to be assigned here to survive a
    // round trip.
    device.appVersion = r.optional<std::string>("appVersion");
    return device;
}

json::Value PairedDevice::encodeJSON() const {
    json::ObjectWriter w;
    w.put("id", id).put("name", name).put("model", model).put("addedAt", addedAt.seconds);
    if (lastSeen) w.put("lastSeen", lastSeen->seconds);
    return w.put("replaces", replaces)
        .put("viewOnly", viewOnly)
        .put("appVersion", appVersion)
        .take();
}

}  // namespace duvela
