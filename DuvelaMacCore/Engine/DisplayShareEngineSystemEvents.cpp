// Sleep, wake, screens and session switches, and display reconfigurations: pause reasons, a key
// frame and a capture check after a wake, the external-display flap alert, the removal of the
// engine's own virtual display by someone else, and the Mac side after a move.
#include <algorithm>
#include <limits>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaProtocol/DisconnectMessage.h"

namespace duvela {

namespace {

// JSON integers here are signed 64-bit, so a clock value above the int64 maximum is capped to that
// maximum instead of turning negative in the cast.
JSONValue hostNs() {
    const auto now = HostClock::nowNs();
    constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return JSONValue(static_cast<std::int64_t>(std::min(now, cap)));
}

// Uses the same host clock as the log times, in seconds: 2,500,000,000 ns gives 2.5. Wakes and
// display changes both reach the flap detector on this scale, so they can be compared.
double nowSeconds() {
    return static_cast<double>(HostClock::nowNs()) / 1e9;
}

bool has(const std::vector<std::string>& flags, std::string_view flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

}  // namespace

// Every kind except displayReconfigured returns inside the switch, so the code after it deals with
// display reconfigurations alone. Each sleep or session event sets its own pause reason and its
// counterpart clears only that one, so overlapping causes do not lift each other.
void DisplayShareEngine::handleSystemEvent(const MonitorEvent& event) {
    using K = MonitorEvent::Kind;
    switch (event.kind) {
        case K::willSleep:
            log("mac_will_sleep", {{"host_ns", hostNs()}});
            setPausedReason(true, PauseReasons::systemSleep);
            return;
        case K::didWake:
            log("mac_did_wake", {{"host_ns", hostNs()}});
            flapDetector_.noteWake(nowSeconds());
            setPausedReason(false, PauseReasons::systemSleep);
            return;
        case K::screensDidSleep:
            screensAsleep_ = true;
            setPausedReason(true, PauseReasons::screensSleep);
            return;
        case K::screensDidWake:
            log("mac_screens_did_wake", {{"host_ns", hostNs()}});
            flapDetector_.noteWake(nowSeconds());
            screensAsleep_ = false;
            setPausedReason(false, PauseReasons::screensSleep);
            // chain_ is tested here, after the pause reason is lifted, because that change may set
            // off work that replaces the chain.
            if (chain_) chain_->pipeline->requestKeyframe();
            restartFailedCapture("screens_did_wake");
            // Cleared before the check starts, so that frames captured before the wake do not
            // count. The tick sets it again once a second with at least one captured frame has
            // been reported.
            completeSinceWake_ = false;
            if (chain_) checkFramesAfterWake(chain_);
            return;
        case K::screenParametersChanged:
            return;
        case K::sessionResignActive:
            sessionInactive_ = true;
            setPausedReason(true, PauseReasons::sessionInactive);
            return;
        case K::sessionBecomeActive:
            sessionInactive_ = false;
            setPausedReason(false, PauseReasons::sessionInactive);
            if (chain_) chain_->pipeline->requestKeyframe();
            restartFailedCapture("session_become_active");
            return;
        case K::displayReconfigured:
            break;
    }

    if (!chain_) return;
    const auto virtualID = chain_->displayID();
    if (event.displayID != virtualID) noteExternalDisplayChange(event.displayID, event.flags);
    // The engine's own teardown empties chain_ before it destroys the display, so a removal that
    // gets this far with a matching ID was not started by that teardown.
    if (event.displayID == virtualID && has(event.flags, "remove")) {
        log("engine_display_removed", {{"display", static_cast<std::int64_t>(event.displayID)}});
        onMain([chain = chain_](DisplayShareEngine& e) { e.handleDisplayRemoved(chain); });
        return;
    }
    // Not limited to the virtual display: moving another screen or changing the main one can also
    // alter which side the Mac is on. The phone is told only when the detected side really
    // differs.
    if (has(event.flags, "moved") || has(event.flags, "setMain")) {
        const auto side = builder_->detectMacSide(virtualID);
        if (side != live_.macSide) {
            setLiveMacSide(side);
            log("engine_mac_side_moved",
                {{"mac_side", side ? JSONValue(std::string(json::enumName(*side))) : JSONValue()}});
            sendSessionSettings();
            notifyChange();
        }
    }
}

void DisplayShareEngine::noteExternalDisplayChange(std::uint32_t displayID,
                                                   const std::vector<std::string>& flags) {
    // Written as a negated comparison so that a refresh rate that is not a number also returns
    // here, as does one exactly at standardHz. Only an "add" counts, so a display that drops out
    // and comes back is recorded once, not twice.
    if (!chain_ || !(chain_->session->refreshRate() > RefreshPlan::standardHz) ||
        !has(flags, "add"))
        return;
    if (DisplayProbe::info(*services_.displays, displayID).isOwnVirtualDisplay()) return;
    if (!flapDetector_.record(displayID, flags, nowSeconds())) return;
    live_.externalDisplayUnstableAt = now();
    log("external_display_unstable",
        flapDetector_.alertFields(chain_->session->refreshRate(),
                                  DisplayProbe::allDisplays(*services_.displays)));
    notifyChange();
}

// Clears the shown alert only. The flap detector keeps what it has recorded until the chain is
// removed.
void DisplayShareEngine::clearExternalDisplayAlert() {
    live_.externalDisplayUnstableAt.reset();
    notifyChange();
}

void DisplayShareEngine::handleDisplayRemoved(std::shared_ptr<Chain> chain) {
    // This runs later than the event that posted it. If the chain was torn down or replaced
    // meanwhile, the removal concerns an old display and must not touch the current one.
    if (chain_ != chain) return;
    if (server_)
        server_->dropReceiver(std::string(DisconnectMessage::prepareFailed), "display_removed",
                              5.0);
    // The phase turns failed in the completion, after the chain is gone. Passing false for
    // rebuilding also lets the teardown lift a pause the user had set.
    teardownChain("display_removed", false, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->setPhase(Phase::failed(ExternalDisplayFlapDetector::removalFailure()));
    });
}

}  // namespace duvela
