// The one automatic re-check after a failed update download: a failure in a check's cycle asks
// for one re-check, which starts when the updater can check and is dropped when it has not
// started within 60 s. A plain value the updater front end owns; time is seconds since 1970.
#pragma once

#include <optional>

namespace duvela {

struct UpdateRecheck {
    static constexpr double windowS = 60.0;

    bool failedInCycle = false;
    bool retried = false;
    std::optional<double> pendingSinceS;

    void noteFailure() { failedInCycle = true; }
    // The end of an update cycle of `checkKind` (0 a shown check, 1 a background check, 2 an
    // information probe): true when a re-check is now pending.
    bool finishCycle(int checkKind, double nowS);
    bool finishCycle(bool eligible, double nowS);
    // True: start the pending re-check now.
    bool settle(bool canCheck, bool inProgress, double nowS);

    friend bool operator==(const UpdateRecheck&, const UpdateRecheck&) = default;
};

}  // namespace duvela
