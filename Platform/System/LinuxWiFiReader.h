// The Wi-Fi reader on Linux: the interfaces come from sysfs (a "wlan" device type marks Wi-Fi),
// the radio's power from the interface's up flag and its rfkill switches, and the current channel
// from nl80211. Made by whoever needs the facts; holds no system resource between reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Platform/System/WiFiReader.h"

namespace duvela::platform {

class LinuxWiFiReader final : public WiFiReader {
  public:
    // Takes an interface index; answers the centre frequency in MHz of its current channel.
    using FrequencyQuery = std::function<std::optional<std::uint32_t>(int ifindex)>;

    LinuxWiFiReader();
    // For tests: another sysfs network folder and channel source.
    LinuxWiFiReader(std::filesystem::path netClassFolder, FrequencyQuery frequency);

    std::optional<WiFiInterfaceState> defaultInterface() const override;

    // Asks the kernel through nl80211: the interface's own channel, else the frequency of the
    // network it is associated with. Nothing when nl80211 is absent or does not answer in time.
    static std::optional<std::uint32_t> nl80211Frequency(int ifindex);

  private:
    std::filesystem::path netClassFolder_;
    FrequencyQuery frequency_;
};

}  // namespace duvela::platform
