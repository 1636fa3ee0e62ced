// Rules around an orderly stop for quit or relaunch: the gate that keeps new starts out once the
// stop began, what to do when a relaunch failed, the answer to the system's quit request, and
// time-stamp markers written before a relaunch or a move, honoured only for 180 s.
#pragma once

#include <chrono>
#include <optional>

namespace duvela::RelaunchRecovery {

using Date = std::chrono::system_clock::time_point;
inline constexpr std::chrono::seconds markerWindow{180};

struct AfterFailure {
    bool resumeAccepting = false;
    bool watchPermission = false;
    friend bool operator==(const AfterFailure&, const AfterFailure&) = default;
};

AfterFailure afterFailure(bool acceptingBefore, bool hasScreenCapture);

struct Gate {
    bool shuttingDown = false;
    bool acceptingBefore = false;

    // False, changing nothing, when a stop has already begun.
    bool begin(bool accepting);
    // Back at rest, with the decision for the failed relaunch.
    AfterFailure end(bool hasScreenCapture);

    friend bool operator==(const Gate&, const Gate&) = default;
};

enum class QuitDecision { now, cancel, cleanup };

bool isRecent(std::optional<Date> marker, Date now);
bool unlessRecent(bool flag, std::optional<Date> marker, Date now);
QuitDecision quitDecision(bool demo, bool shuttingDown, bool terminating, bool removing,
                          bool removalQuitAllowed);
QuitDecision quitDecisionFrom(bool refuse, bool needsCleanup);

}  // namespace duvela::RelaunchRecovery
