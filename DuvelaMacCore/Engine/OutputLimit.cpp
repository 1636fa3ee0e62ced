/*
 * Translates the policy's reason one to one, except for the display reason, which splits three
 * ways.
 */
#include "DuvelaMacCore/Engine/OutputLimit.h"

namespace duvela {

OutputLimit outputLimitFrom(OutputRatePolicy::LimitReason reason, std::optional<RefreshNote> note,
                            bool requestedAbove60) {
    using R = OutputRatePolicy::LimitReason;
    switch (reason) {
        case R::receiverUnsupported:
            return OutputLimit::receiverUnsupported;
        case R::receiverSetting:
            return OutputLimit::receiverSetting;
        case R::display:
            // A setting of 60 Hz or less is itself the limit, whatever the note says. Above 60, a
            // low-power note gives macLowPower, and another note or none gives macDisplay.
            if (!requestedAbove60) return OutputLimit::macSetting;
            return note == RefreshNote::lowPower ? OutputLimit::macLowPower
                                                 : OutputLimit::macDisplay;
        case R::macLowPower:
            return OutputLimit::macLowPower;
        case R::macHot:
            return OutputLimit::macHot;
        case R::receiverLowPower:
            return OutputLimit::receiverLowPower;
        case R::receiverHot:
            return OutputLimit::receiverHot;
        case R::macBusy:
            return OutputLimit::macBusy;
    }
    // Reached only by a value outside the cases above, since each of them returns.
    return OutputLimit::macSetting;
}

}  // namespace duvela
