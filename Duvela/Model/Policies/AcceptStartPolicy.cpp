#include "Duvela/Model/Policies/AcceptStartPolicy.h"

namespace duvela::AcceptStartPolicy {

Decision decide(bool engineStopping, std::optional<Date> lastStop, Date now) {
    if (engineStopping) return Decision::afterStop();
    if (!lastStop) return Decision::now();
    const double since = std::chrono::duration<double>(now - *lastStop).count();
    const double rest = minimumGap - since;
    // A stop "in the future" (the wall clock moved back) leaves rest above the gap: start now
    // rather than wait on a clock that may not come back.
    if (rest > 0.001 && rest <= minimumGap) return Decision::after(rest);
    return Decision::now();
}

}  // namespace duvela::AcceptStartPolicy
