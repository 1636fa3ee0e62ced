// The phone's battery and heat as the menu panel tells them: a critical or low battery while it
// is not charging, and whether it runs hot. Made from the phone's last reported values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace duvela {

struct ReceiverDeviceNotice {
    enum class BatteryCase { ok, low, critical };
    struct Battery {
        BatteryCase level = BatteryCase::ok;
        std::int64_t percent = 0;  // for low and critical
        friend bool operator==(const Battery&, const Battery&) = default;
    };

    static constexpr double criticalLevel = 0.1;
    static constexpr double lowLevel = 0.2;

    Battery battery;
    bool hot = false;

    // `level` is 0...1; absent, negative or not finite reads as no battery notice. `thermal` is
    // the phone's thermal state name.
    static ReceiverDeviceNotice make(std::optional<double> level, std::optional<bool> charging,
                                     std::optional<std::string_view> thermal);

    friend bool operator==(const ReceiverDeviceNotice&, const ReceiverDeviceNotice&) = default;
};

}  // namespace duvela
