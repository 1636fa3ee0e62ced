// The decline reasons a pairing server answers with (`pairDeclined`) and the Bonjour names under
// which the stream server of a paired Mac is found.
#pragma once

#include <string_view>

namespace duvela {

namespace PairDecline {
inline constexpr std::string_view tooManyDevices = "too_many_devices";
inline constexpr std::string_view storeFailed = "store_failed";
inline constexpr std::string_view ticketUsed = "ticket_used";
inline constexpr std::string_view closed = "closed";
inline constexpr std::string_view macBusy = "mac_busy";
inline constexpr std::string_view other = "other";
}  // namespace PairDecline

inline constexpr std::string_view bonjourServiceType = "_duvela._tcp";

namespace BonjourTXTKey {
inline constexpr std::string_view id = "id";
inline constexpr std::string_view pv = "pv";
inline constexpr std::string_view fw = "fw";
}  // namespace BonjourTXTKey

}  // namespace duvela
