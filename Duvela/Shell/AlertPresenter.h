// The modal alerts of the single-instance rule. The application shows a message box in front of
// everything; tests script the answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace duvela {

struct ShellAlert {
    std::string message;
    std::optional<std::string> informative;
    // The first is the default button.
    std::vector<std::string> buttons;
    bool warning = false;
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
