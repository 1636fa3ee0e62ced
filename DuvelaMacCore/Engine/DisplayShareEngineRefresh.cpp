// A new refresh setting reaching the running chain (switched live, through the phone's reconnection
// or by clearing a lingering display), and the process activities and GPU warm-up permission that
// follow the phase: the machine stays awake from preparing to the end of streaming, its displays
// stay on while streaming with keep-awake on and nothing paused.
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

namespace duvela {

namespace {

constexpr const char* activityReason = "Duvela：iPhone に画面を映しています";

}  // namespace

void DisplayShareEngine::setDisplayRefresh(double hz) {
    displayRefresh_ = hz;
    log("engine_display_refresh_changed", {{"hz", hz}});
    refreshFallback_ = false;
    notifyChange();
}

void DisplayShareEngine::applyRefresh() {
    if (!chain_) return;
    if (refreshPlanDifference() == RefreshPlanDifference::same) return;
    const double to = effectiveRefresh().hz;
    log("engine_refresh_apply", {{"from", chain_->session->refreshRate()},
                                 {"to", to},
                                 {"live", options_.liveRefreshChange}});
    if (options_.liveRefreshChange) {
        if (chain_->follower) chain_->follower->requestRefresh(to, options_.fps);
        return;
    }
    if (session_->present()) {
        forceRefreshRebuild_ = true;
        if (server_) server_->closeReceiver("refresh_change");
        return;
    }
    if (preparing_) return;
    lingers_->cancel();
    onMain([](DisplayShareEngine& e) {
        if (e.session_->present()) return;
        e.teardownChain("refresh_changed", false, [weak = e.weak_from_this()] {
            auto self = weak.lock();
            if (self && self->server_ && !self->session_->present())
                self->setPhase(Phase::listening());
        });
    });
}

void DisplayShareEngine::setKeepDisplayAwake(bool on) {
    keepDisplayAwake_ = on;
    updateActivity();
}

void DisplayShareEngine::setGpuWarmup(bool on) {
    gpuWarmup_ = on;
    updateActivity();
}

void DisplayShareEngine::updateActivity() {
    const bool streaming = phase_.is(PhaseKind::streaming);
    const bool working = streaming || phase_.is(PhaseKind::preparing);
    auto* activities = services_.activities.get();

    // Without an activity service (or with one that hands out nothing) there is nothing to hold.
    if (working && !streamActivity_ && activities) {
        streamActivity_ = activities->begin(platform::ActivityKind::streaming, activityReason);
        if (streamActivity_) log("stream_activity_begin");
    } else if (!working && streamActivity_) {
        streamActivity_.reset();
        log("stream_activity_end");
    }

    warmer_->setAllowed(streaming && gpuWarmup_ && pausedReasons_.empty());

    const bool awake = streaming && keepDisplayAwake_ && pausedReasons_.empty();
    if (awake && !displayActivity_ && activities) {
        displayActivity_ = activities->begin(platform::ActivityKind::displayAwake, activityReason);
        if (displayActivity_) log("display_awake_begin");
    } else if (!awake && displayActivity_) {
        displayActivity_.reset();
        log("display_awake_end");
    }
}

}  // namespace duvela
