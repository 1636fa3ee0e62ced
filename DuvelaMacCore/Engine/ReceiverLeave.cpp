/*
 * Maps a close reason to one of four ways of leaving, by exact text first and then by prefix.
 */
#include "DuvelaMacCore/Engine/ReceiverLeave.h"

namespace duvela {

ReceiverLeave receiverLeaveForReason(std::string_view reason) {
    if (reason == "bye") return ReceiverLeave::closedOnPhone;
    if (reason == "receiver_user") return ReceiverLeave::receiverUser;
    if (reason == "control_closed" || reason == "control_failed" || reason == "control_cancelled" ||
        reason == "video_path_timeout")
        return ReceiverLeave::lostConnection;
    // Prefixes are used here, so any text after "silence" or "control_error" leaves the result
    // unchanged.
    if (reason.starts_with("silence") || reason.starts_with("control_error"))
        return ReceiverLeave::lostConnection;
    return ReceiverLeave::other;
}

}  // namespace duvela
