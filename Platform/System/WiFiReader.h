// The system's answer about its Wi-Fi interface: which one it is, whether its radio is on and on
// which band its current channel lies. The Wi-Fi band check and the application model read it on
// the main thread; every read asks the system afresh and never fails: what the system cannot tell
// is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace duvela::platform {

enum class WiFiChannelBand { unknown, ghz2, ghz5, ghz6 };

struct WiFiInterfaceState {
    std::string name;  // the interface's name (wlan0, wlp2s0); empty when the system gives none
    bool powerOn = false;
    std::optional<WiFiChannelBand> channelBand;  // absent when the interface is on no channel

    bool operator==(const WiFiInterfaceState&) const = default;
};

// The band a channel's centre frequency lies in; `unknown` outside the three Wi-Fi bands.
WiFiChannelBand bandOfFrequencyMHz(std::uint32_t frequencyMHz);

class WiFiReader {
  public:
    virtual ~WiFiReader() = default;
    // The machine's Wi-Fi interface; nothing on a machine without Wi-Fi.
    virtual std::optional<WiFiInterfaceState> defaultInterface() const = 0;
};

// Test double: answers what it was given.
class FixedWiFiReader final : public WiFiReader {
  public:
    explicit FixedWiFiReader(std::optional<WiFiInterfaceState> state = std::nullopt)
        : state_(std::move(state)) {}
    std::optional<WiFiInterfaceState> defaultInterface() const override { return state_; }
    void set(std::optional<WiFiInterfaceState> state) { state_ = std::move(state); }

  private:
    std::optional<WiFiInterfaceState> state_;
};

}  // namespace duvela::platform
