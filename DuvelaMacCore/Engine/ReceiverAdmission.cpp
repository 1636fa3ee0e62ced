/*
 * Answers the admission questions from facts passed in; the caller carries out the refusing,
 * dropping or building.
 */
#include "DuvelaMacCore/Engine/ReceiverAdmission.h"

namespace duvela {

bool ReceiverPath::isSame(const std::optional<ReceiverPath>& current, const ReceiverPath& next) {
    if (!current) return false;
    // Once either side has a device id the names no longer count: both ids must be present and
    // equal, so an id on one side only means another phone.
    if (current->deviceID) {
        if (current->deviceID != next.deviceID) return false;
    } else if (next.deviceID || current->clientName != next.clientName) {
        return false;
    }
    return current->route == next.route && current->interfaceName == next.interfaceName;
}

namespace ReceiverAdmission {

Verdict verdict(bool verifierSet, bool hasDeviceID, std::optional<DeviceAnswer> answer,
                bool allowUnverified) {
    if (!verifierSet || !hasDeviceID || !answer)
        return allowUnverified ? Verdict::admit : Verdict::refuseUnverified;
    return *answer == DeviceAnswer::known ? Verdict::admit : Verdict::revoke;
}

bool rebuiltAfterLinger(bool hasChain, const std::optional<std::string>& lingerTornDownDevice,
                        const std::optional<std::string>& deviceID) {
    // Both ids must be present, so two phones without an id never match here.
    return !hasChain && lingerTornDownDevice && deviceID && *lingerTornDownDevice == *deviceID;
}

ChainPlan chainPlan(bool liveRefreshChange, bool hasChain, RefreshPlanDifference difference,
                    bool forceRebuild) {
    // The order matters: without a chain there is nothing to reuse, and a live refresh change then
    // keeps the chain even when forceRebuild is set.
    if (!hasChain) return ChainPlan::build;
    if (liveRefreshChange) return ChainPlan::reuse;
    switch (difference) {
        case RefreshPlanDifference::same:
            return ChainPlan::reuse;
        case RefreshPlanDifference::rebuildOnArrival:
            return ChainPlan::rebuild;
        case RefreshPlanDifference::manualOnly:
            return forceRebuild ? ChainPlan::rebuild : ChainPlan::reuse;
    }
    return ChainPlan::reuse;
}

}  // namespace ReceiverAdmission

}  // namespace duvela
