// What becomes of the chain when the phone leaves, and when the linger countdown runs. The engine
// keeps the virtual display for the linger time after a lost connection so that the phone can
// come back without a rebuild; a user's disconnect tears it down at once; no countdown runs while
// the machine sleeps. Pure decisions on the engine's facts.
#pragma once

#include <string_view>

#include "DuvelaMacCore/Engine/PauseReasons.h"

namespace duvela {

namespace LingerRules {

inline constexpr double defaultSeconds = 30.0;
inline constexpr double longestSeconds = 24.0 * 60 * 60;

// A linger time as the user's setting gives it: not finite → 30 s, then 0 ... 24 h.
double validSeconds(double seconds);

// "user_disconnect" (the user on this machine) or "receiver_user" (the user on the phone).
bool endedByUser(std::string_view closeReason);

enum class LeaveAction {
    tearDownNow,  // the user ended the connection: tear down in a task, then listen
    linger,       // keep the chain for the linger time
    awaitBuild,   // a build runs: its completion starts the linger
    listen,       // nothing to keep
    keepFailure,  // nothing to keep, and a failure stays visible
};
LeaveAction afterLeave(std::string_view closeReason, bool hasChain, bool preparing,
                       bool phaseFailed);

enum class HoldChange {
    none,
    holdCountdown,     // stop the running countdown; linger without a deadline
    restartCountdown,  // start a full new countdown
};
// After a pause reason was added or removed.
HoldChange holdChange(bool lingering, bool receiverPresent, bool hasChain,
                      const PauseReasons::Set& reasons, bool countdownRunning);

}  // namespace LingerRules

}  // namespace duvela
