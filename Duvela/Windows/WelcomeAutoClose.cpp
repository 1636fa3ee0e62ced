/*
 * Watches the model for the step from not streaming to streaming and, if the window is shown then,
 * starts one timer that ends the welcome. The window has to report each show and hide, since these
 * decide whether a start counts.
 */
#include "Duvela/Windows/WelcomeAutoClose.h"

namespace duvela::windows {

namespace {
bool streamingNow(const MacAppModel& model) {
    return model.state().phase.is(PhaseKind::streaming);
}
}  // namespace

WelcomeAutoClose::WelcomeAutoClose(std::shared_ptr<MacAppModel> model, std::function<void()> done)
    : model_(std::move(model)),
      done_(std::make_shared<std::function<void()>>(std::move(done))),
      streaming_(streamingNow(*model_)) {
    subscription_ = model_->subscribe([this] { changed(); });
}

WelcomeAutoClose::~WelcomeAutoClose() {
    timer_.cancel();
    if (subscription_) model_->unsubscribe(*subscription_);
}

void WelcomeAutoClose::windowShown() {
    shown_ = true;
    streaming_ = streamingNow(*model_);
}

void WelcomeAutoClose::windowHidden() {
    shown_ = false;
    timer_.cancel();
}

void WelcomeAutoClose::changed() {
    const bool now = streamingNow(*model_);
    const bool started = now && !streaming_;
    // Updated before the early returns, so a start seen while hidden is not taken for a new one
    // later.
    streaming_ = now;
    if (!started || !shown_) return;
    if (model_->isDemo() || model_->showsLoginSuggestion()) return;
    timer_.cancel();
    std::weak_ptr<std::function<void()>> done = done_;
    timer_ = model_->mainQueue()->postAfter(delayNs, [done] {
        // `done_` dies with this object, so a late timer finds nothing to call; `call` keeps the
        // function alive while it runs.
        if (auto call = done.lock(); call && *call) (*call)();
    });
}

}  // namespace duvela::windows
