// Ends the welcome 1.5 s after the first connection starts while the window is shown, unless the
// run is a demo or the login suggestion holds the window open. Hiding the window cancels the wait:
// a welcome closed by hand and opened again at once must not close under the user. A minimised
// window is not hidden: it is still open, and the connection finishes it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Duvela/Model/MacAppModel.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::windows {

class WelcomeAutoClose {
  public:
    static constexpr std::uint64_t delayNs = 1'500'000'000;

    WelcomeAutoClose(std::shared_ptr<MacAppModel> model, std::function<void()> done);
    ~WelcomeAutoClose();
    WelcomeAutoClose(const WelcomeAutoClose&) = delete;
    WelcomeAutoClose& operator=(const WelcomeAutoClose&) = delete;

    // A connection already running when the window shows does not close it.
    void windowShown();
    void windowHidden();
    bool waiting() const { return timer_.isActive(); }

  private:
    void changed();
    std::shared_ptr<MacAppModel> model_;
    std::shared_ptr<std::function<void()>> done_;
    std::optional<MacAppModel::SubscriptionID> subscription_;
    bool shown_ = false;
    bool streaming_ = false;
    platform::Timer timer_;
};

}  // namespace duvela::windows
