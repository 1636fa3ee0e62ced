#include "Platform/System/WiFiReader.h"

namespace duvela::platform {

WiFiChannelBand bandOfFrequencyMHz(std::uint32_t mhz) {
    // 5925 MHz is the lower edge of the 6 GHz band; no 5 GHz channel is centred that high.
    if (mhz >= 2400 && mhz <= 2500) return WiFiChannelBand::ghz2;
    if (mhz >= 4900 && mhz < 5925) return WiFiChannelBand::ghz5;
    if (mhz >= 5925 && mhz <= 7125) return WiFiChannelBand::ghz6;
    return WiFiChannelBand::unknown;
}

}  // namespace duvela::platform
