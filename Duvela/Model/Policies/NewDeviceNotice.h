// The notice that one or more phones were paired since the user last opened the device list. The
// model keeps it in the settings as JSON so that it survives a relaunch:
//   {"name":"iPhone","at":812345678.5,"count":1,"ids":["..."],"firstDevice":true}
// "at" is seconds since 2001-01-01 00:00:00 UTC; "firstDevice" is left out when absent and never
// stored as false.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela {

struct NewDeviceNotice {
    using Date = std::chrono::system_clock::time_point;

    std::string name;
    Date at;
    std::int64_t count = 0;
    std::vector<std::string> ids;
    // True only for the very first phone, paired while a pairing screen was open.
    std::optional<bool> firstDevice;

    // A phone was granted: `pairedCount` is the number of paired devices after the addition.
    static NewDeviceNotice adding(const std::optional<NewDeviceNotice>& existing, std::string name,
                                  std::string deviceID, Date at, std::size_t pairedCount,
                                  bool pairingScreenOpen);
    // The notice without a removed device; none once no id is left.
    std::optional<NewDeviceNotice> removing(std::string_view deviceID) const;
    // The very first phone, paired while the user watched, does not light the menu-bar icon.
    bool wantsAttention() const { return firstDevice != true; }

    std::string encodeJSON() const;
    // None when the text is not such an object or a required key is missing or mistyped.
    static std::optional<NewDeviceNotice> decodeJSON(std::string_view text);

    friend bool operator==(const NewDeviceNotice&, const NewDeviceNotice&) = default;
};

}  // namespace duvela
