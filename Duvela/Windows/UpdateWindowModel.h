// What the updater's window shows for a state of its session: the title, the message lines, the
// progress bar and the buttons, each button with the action it runs. Pure; the Qt window lays it
// out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Duvela/Support/UpdateWindows.h"

namespace duvela::windows {

struct UpdateWindowView {
    enum class Action { install, later, skip, cancel, relaunch, retry, releaseNotes };
    struct Button {
        std::string title;
        Action action;
        bool isDefault = false;
        friend bool operator==(const Button&, const Button&) = default;
    };
    std::string title;
    std::vector<std::string> lines;
    // None: no bar; a negative value: a bar that only shows that work goes on.
    std::optional<double> progress;
    std::string progressText;
    std::vector<Button> buttons;  // left to right; the default one last
    friend bool operator==(const UpdateWindowView&, const UpdateWindowView&) = default;

    static UpdateWindowView of(const UpdateWindowState& state);
};

}  // namespace duvela::windows
