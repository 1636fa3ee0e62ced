// The modal alerts of the application: the single-instance rule's, the removal's and the move's.
// The application shows each in front of everything in its own look; tests script the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace duvela {

struct ShellAlert {
    enum class Style { informational, warning, critical };
    std::string message;
    std::optional<std::string> informative;
    std::vector<std::string> buttons;
    Style style = Style::informational;
    // The button Return presses, the first unless the alert names another; none: no button.
    std::optional<std::size_t> defaultButton = 0;
    // The button Escape presses; none: Escape dismisses the alert without one.
    std::optional<std::size_t> cancelButton;
    friend bool operator==(const ShellAlert&, const ShellAlert&) = default;
};

class AlertPresenter {
  public:
    virtual ~AlertPresenter() = default;
    // Activates the application and runs the alert modally; the index of the button pressed, none
    // when it was dismissed otherwise.
    virtual std::optional<std::size_t> run(const ShellAlert& alert) = 0;
};

}  // namespace duvela
