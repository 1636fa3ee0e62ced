/*
 * Joins the gathered facts with a plain or: a device notice that stays quiet does not hide the
 * other reasons.
 */
#include "Duvela/Model/Policies/MacAttention.h"

namespace duvela {

bool MacAttention::needsAttention() const {
    if (newDevice && newDevice->wantsAttention()) return true;
    return localNetworkDenied || externalDisplayNotice || (accepting && firewallBlocks) ||
           receiverBatteryCritical || pointerNoticePending || screenCaptureMissing;
}

}  // namespace duvela
