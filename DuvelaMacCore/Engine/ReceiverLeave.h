// How the last phone left, as the interface tells the user: it closed the app, the connection was
// lost, its user disconnected, or something else. Chosen from the stream server's close reason.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "DuvelaProtocol/JSONCoding.h"

namespace duvela {

enum class ReceiverLeave { closedOnPhone, lostConnection, receiverUser, other };

// Exact, case-sensitive: "bye", "receiver_user", the lost-connection reasons and the reasons
// beginning with "silence" or "control_error"; every other text is `other`.
ReceiverLeave receiverLeaveForReason(std::string_view reason);

}  // namespace duvela

template <>
struct duvela::json::EnumNames<duvela::ReceiverLeave> {
    using E = duvela::ReceiverLeave;
    static constexpr std::array<std::pair<E, std::string_view>, 4> names = {{
        {E::closedOnPhone, "closedOnPhone"},
        {E::lostConnection, "lostConnection"},
        {E::receiverUser, "receiverUser"},
        {E::other, "other"},
    }};
};
