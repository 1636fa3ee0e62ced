// The phone's requests and reports that the server hands to the main queue (its geometry, its
// settings, a display wake, another phone knocking, first input, denied pointer input, its
// statistics, events and frame reports), the Wi-Fi check, the output-rate policy and the process
// activities that follow the phase. Each is called where the engine's state changes as these
// rules need; the rules themselves come with the statistics and rate policies.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

void DisplayShareEngine::handleDisplayGeometry(const DisplayGeometryMessage& message) {
    lastGeometry_ = message;
}

void DisplayShareEngine::applyReceiverSettings(const SessionSettingsMessage&) {}

void DisplayShareEngine::handleWakeDisplay() {}

void DisplayShareEngine::noteBusyRefusal(const std::string&, bool) {}

void DisplayShareEngine::noteFirstInputPosted() {}

void DisplayShareEngine::notePointerDenied() {}

void DisplayShareEngine::handleReceiverStats(const Weak&, const ReceiverStatsMessage&) {}

void DisplayShareEngine::handleReceiverEvent(const std::shared_ptr<RunLogger>&,
                                             const ReceiverEventMessage&) {}

void DisplayShareEngine::logFrameReports(const std::shared_ptr<RunLogger>&,
                                         const std::vector<FrameReport>&) {}

void DisplayShareEngine::checkWiFi() {}

void DisplayShareEngine::resetSmoothness() {
    smoothness_.reset();
}

void DisplayShareEngine::applyOutputRatePolicy(std::optional<bool>, std::optional<bool>) {}

void DisplayShareEngine::noteActualRefresh(const std::shared_ptr<Chain>& chain, double hz) {
    if (!chain || !RefreshPlan::takesMeasurement(chain->actualHz, hz)) return;
    chain->actualHz = hz;
    if (chain == chain_ && receiverRateInputs_)
        applyOutputRatePolicy(receiverRateInputs_->first, receiverRateInputs_->second);
}

void DisplayShareEngine::updateActivity() {}

}  // namespace duvela
