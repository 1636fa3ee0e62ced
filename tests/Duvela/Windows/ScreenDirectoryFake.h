// Screens a test sets by hand: a list, a main display, and the change signal run when the test
// says the list changed.
#pragma once

#include <map>

#include "Duvela/Windows/ScreenDirectory.h"

namespace duvela::testing {

class FakeScreenDirectory final : public windows::ScreenDirectory {
  public:
    std::vector<windows::ScreenInfo> list;
    std::optional<std::uint32_t> main;

    std::vector<windows::ScreenInfo> screens() const override { return list; }
    std::optional<std::uint32_t> mainDisplayID() const override { return main; }
    ObserverID observe(std::function<void()> changed) override {
        observers_[++last_] = std::move(changed);
        return last_;
    }
    void removeObserver(ObserverID id) override { observers_.erase(id); }

    void change(std::vector<windows::ScreenInfo> screens) {
        list = std::move(screens);
        const auto observers = observers_;
        for (const auto& [id, changed] : observers)
            if (observers_.contains(id)) changed();
    }
    std::size_t observers() const { return observers_.size(); }

  private:
    std::map<ObserverID, std::function<void()>> observers_;
    ObserverID last_ = 0;
};

// A screen whose available rectangle leaves a 24-point bar at the top.
inline windows::ScreenInfo screenAt(std::string name, std::optional<std::uint32_t> id, double x,
                                    double y, double w, double h) {
    return {std::move(name), id, {x, y, w, h}, {x, y + 24, w, h - 24}};
}

}  // namespace duvela::testing
