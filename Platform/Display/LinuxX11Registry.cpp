/*
 * Converts the registry between its structs and JSON text. The key names and the order of the five
 * numbers in a mode must stay the same in both directions, because running copies read what others
 * wrote. Decoding gives absent keys a default, and text it cannot convert becomes an empty
 * registry.
 */
#include "Platform/Display/LinuxX11Registry.h"

#include <nlohmann/json.hpp>

namespace duvela::platform::x11 {
namespace {

nlohmann::json toJSON(const Registry& reg) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : reg.entries) {
        nlohmann::json modes = nlohmann::json::array();
        // A mode is a bare array whose numbers are known by position, for example [1280, 720,
        // 2560, 1440, 60.0].
        for (const auto& m : e.modes)
            modes.push_back({m.width, m.height, m.pixelWidth, m.pixelHeight, m.refreshRate});
        entries.push_back({{"id", e.id},
                           {"name", e.name},
                           {"vendor", e.vendor},
                           {"product", e.product},
                           {"serial", e.serial},
                           {"max_w", e.maxPixelsWide},
                           {"max_h", e.maxPixelsHigh},
                           {"mm_w", e.widthMillimeters},
                           {"mm_h", e.heightMillimeters},
                           {"output", e.output},
                           {"modes", modes},
                           {"current", e.current},
                           {"x", e.x},
                           {"y", e.y}});
    }
    nlohmann::json j = {{"displays", entries}};
    // Written only when set, so that a missing key reads back as no stretch and not as output 0.
    if (reg.stretch) j["stretch"] = {{"output", reg.stretch->output}, {"mode", reg.stretch->mode}};
    return j;
}

Registry fromJSON(const nlohmann::json& j) {
    Registry reg;
    if (!j.is_object()) return reg;
    for (const auto& d : j.value("displays", nlohmann::json::array())) {
        Entry e;
        e.id = d.value("id", 0u);
        e.name = d.value("name", std::string{});
        e.vendor = d.value("vendor", 0u);
        e.product = d.value("product", 0u);
        e.serial = d.value("serial", 0u);
        e.maxPixelsWide = d.value("max_w", 0u);
        e.maxPixelsHigh = d.value("max_h", 0u);
        e.widthMillimeters = d.value("mm_w", 0.0);
        e.heightMillimeters = d.value("mm_h", 0.0);
        e.output = d.value("output", std::uint64_t{0});
        for (const auto& m : d.value("modes", nlohmann::json::array())) {
            // The size is checked before the five indexed reads below.
            if (!m.is_array() || m.size() != 5) continue;
            e.modes.push_back({m[0].get<std::int64_t>(), m[1].get<std::int64_t>(),
                               m[2].get<std::int64_t>(), m[3].get<std::int64_t>(),
                               m[4].get<double>()});
        }
        e.current = d.value("current", -1);
        // With two modes the valid indexes are 0 and 1, so a stored 2 becomes -1, no current mode.
        // State reading indexes the modes with this number and checks only that it is not
        // negative.
        if (e.current >= static_cast<int>(e.modes.size())) e.current = -1;
        e.x = d.value("x", std::int64_t{0});
        e.y = d.value("y", std::int64_t{0});
        // An id is a window id, and 0 names no window.
        if (e.id != 0) reg.entries.push_back(std::move(e));
    }
    if (j.contains("stretch") && j["stretch"].is_object())
        reg.stretch = Stretch{j["stretch"].value("output", std::uint64_t{0}),
                              j["stretch"].value("mode", std::uint64_t{0})};
    return reg;
}

}  // namespace

std::string encodeRegistry(const Registry& registry) {
    return toJSON(registry).dump();
}

Registry decodeRegistry(std::string_view text) {
    // With exceptions turned off here, text that is not JSON comes back as a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return {};
    // The conversions throw on a value of the wrong JSON type, which ends the whole decoding with
    // an empty registry.
    try {
        return fromJSON(parsed);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace duvela::platform::x11
