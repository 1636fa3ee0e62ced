// When a changed direct-connection choice reaches the listener. The listener fixes at its start
// whether it offers direct connections, so a change means a restart, which drops a connected
// phone: these rules say whether a change is pending, whether the model may restart by itself
// (only while idle) and whether the user may apply it at once without cutting off a phone.
#pragma once

#include <optional>

#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaMacCore/Transport/ReceiverPeer.h"

namespace duvela::ListenerSettings {

using Phase = EnginePhase<ReceiverPeer>;

// Direct connection is never offered while no phone is paired.
bool wantsDirectConnect(bool setting, bool hasDevices);
bool needsReapply(bool desired, std::optional<bool> applied, bool accepting);
// As needsReapply, and the user's own switch moved since the listener applied it.
bool userChangePending(bool desired, std::optional<bool> applied, bool accepting, bool setting,
                       std::optional<bool> appliedSetting);
bool isIdle(const Phase& phase);
bool applyWhenIdle(bool desired, std::optional<bool> applied, bool accepting, const Phase& phase,
                   bool pairingScreenOpen);
bool canApplyNow(bool desired, std::optional<bool> applied, bool accepting, const Phase& phase,
                 bool pairingScreenOpen, bool setting, std::optional<bool> appliedSetting);

}  // namespace duvela::ListenerSettings
