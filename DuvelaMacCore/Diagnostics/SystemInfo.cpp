/*
 * Gathers facts about the machine into log fields and small optional readings. Values come from
 * the SystemFacts passed in, and what it cannot tell stays visibly absent instead of turning into
 * 0 or false. snapshot() combines the single probes into one record, while battery() picks one
 * power source and decides whether it counts.
 */
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"

#include <cmath>

#include "DuvelaProtocol/DisplayText.h"

namespace duvela {
namespace {

// An absent value becomes a default JSONValue, so its key stays in the record and differs from a
// real 0.
JSONValue optionalInt(std::optional<std::int64_t> v) {
    return v ? JSONValue(*v) : JSONValue();
}
JSONValue optionalText(std::optional<std::string> v) {
    return v ? JSONValue(std::move(*v)) : JSONValue();
}

}  // namespace

JSONValue SystemInfo::BatteryReading::logFields() const {
    return JSONValue::object({{"ma", optionalInt(currentMA)},
                              {"mv", optionalInt(voltageMV)},
                              {"pct", optionalInt(percent)}});
}

std::optional<std::string> SystemInfo::sysctlString(platform::SystemFacts& facts,
                                                    std::string_view name) {
    return facts.sysctlString(name);
}

std::optional<std::string> SystemInfo::powerSource(platform::SystemFacts& facts) {
    return facts.powerSourceType();
}

// Numbers outside 0 to 3 get "unknown", so a state added by a later system still logs.
std::string_view SystemInfo::thermalStateName(std::int64_t state) {
    switch (state) {
        case 0:
            return "nominal";
        case 1:
            return "fair";
        case 2:
            return "serious";
        case 3:
            return "critical";
        default:
            return "unknown";
    }
}

LogFields SystemInfo::snapshot(platform::SystemFacts& facts) {
    // Divides by 2^30, so 17179869184 bytes are logged as 16 after rounding.
    const double gib = static_cast<double>(facts.physicalMemoryBytes()) / 1073741824.0;
    auto lid = facts.lidClosed();
    return LogFields{
        {"os_version", facts.osVersion()},
        {"os_build", optionalText(sysctlString(facts, "kern.osversion"))},
        {"hw_model", optionalText(sysctlString(facts, "hw.model"))},
        {"cpu", optionalText(sysctlString(facts, "machdep.cpu.brand_string"))},
        {"memory_gb", std::round(gib)},
        {"cores_active", facts.activeProcessorCount()},
        {"power_source", optionalText(powerSource(facts))},
        {"low_power_mode", facts.lowPowerMode()},
        {"thermal_state", std::string(thermalStateName(facts.thermalState()))},
        {"clamshell_closed_unofficial", lid ? JSONValue(*lid) : JSONValue()},
        {"build", "release"},
    };
}

std::optional<SystemInfo::BatteryReading> SystemInfo::battery(platform::SystemFacts& facts) {
    auto sources = facts.powerSources();
    if (!sources) return std::nullopt;
    for (const auto& s : *sources) {
        if (s.type != "InternalBattery") continue;
        // The first internal battery decides: in any state other than battery power, the search
        // ends without a reading.
        if (s.powerSourceState != "Battery Power") return std::nullopt;
        BatteryReading reading;
        // A missing or zero maximum leaves the percentage absent and avoids dividing by zero. The
        // fraction is dropped: 50 of 60 gives 83.
        if (s.currentCapacity && s.maxCapacity && *s.maxCapacity >= 1)
            reading.percent = *s.currentCapacity * 100 / *s.maxCapacity;
        // Either may be absent; the reading is returned all the same.
        reading.currentMA = s.currentMA;
        reading.voltageMV = s.voltageMV;
        return reading;
    }
    return std::nullopt;
}

std::optional<bool> SystemInfo::clamshellClosed(platform::SystemFacts& facts) {
    return facts.lidClosed();
}

std::optional<std::int64_t> SystemInfo::gpuUtilization(platform::SystemFacts& facts) {
    return facts.gpuUtilizationPercent();
}

std::string DeviceNames::displayName(std::string_view received) {
    return DisplayText::clean(received, 32, "iPhone");
}

}  // namespace duvela
