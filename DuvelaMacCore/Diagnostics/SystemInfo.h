// Probes of the machine for the run log and the engine's per-second records: the snapshot written
// with the first run-log line, the battery reading while on battery, the lid and the GPU load,
// and the name shown for a phone. Stateless; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DuvelaCommon/JSONValue.h"
#include "Platform/System/SystemFacts.h"

namespace duvela {

struct SystemInfo {
    struct BatteryReading {
        std::optional<std::int64_t> currentMA;
        std::optional<std::int64_t> voltageMV;
        std::optional<std::int64_t> percent;
        JSONValue logFields() const;
        bool operator==(const BatteryReading&) const = default;
    };

    static LogFields snapshot(platform::SystemFacts& facts);
    static std::optional<std::string> sysctlString(platform::SystemFacts& facts,
                                                   std::string_view name);
    static std::optional<std::string> powerSource(platform::SystemFacts& facts);
    static std::string_view thermalStateName(std::int64_t state);
    // A reading only while the machine runs on its internal battery.
    static std::optional<BatteryReading> battery(platform::SystemFacts& facts);
    static std::optional<bool> clamshellClosed(platform::SystemFacts& facts);
    static std::optional<std::int64_t> gpuUtilization(platform::SystemFacts& facts);
};

struct DeviceNames {
    // The phone's name cleaned for display: one line, at most 32 characters, "iPhone" when empty.
    static std::string displayName(std::string_view received);
};

}  // namespace duvela
