// The application's alerts in the look kit's alert, run modally in front of everything. Every alert
// the program shows goes through here, so each has the buttons its own rule gives Return and
// Escape.
#pragma once

#include <functional>
#include <memory>

#include "Duvela/Shell/AlertPresenter.h"
#include "Duvela/Support/SelfRemoval.h"
#include "DuvelaUI/Widgets/Alert.h"

namespace duvela {

class QtAlertPresenter final : public AlertPresenter {
  public:
    // Runs with the alert on screen, before the modal loop waits for the user; the tests press
    // keys here.
    using Shown = std::function<void(ui::Alert&)>;

    QtAlertPresenter() = default;
    explicit QtAlertPresenter(Shown shown) : shown_(std::move(shown)) {}

    std::optional<std::size_t> run(const ShellAlert& alert) override;

    static ui::AlertContent content(const ShellAlert& alert);
    static std::unique_ptr<ui::Alert> make(const ShellAlert& alert);

  private:
    Shown shown_;
};

// The removal's alerts as the application shows them.
ShellAlert shellAlert(const SelfRemoval::Alert& alert);

}  // namespace duvela
