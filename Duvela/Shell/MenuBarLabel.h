// The tray icon's state and its spoken label, recomputed from the model on every change.
#pragma once

#include <map>
#include <string>

#include "Duvela/Model/MacAppModel.h"

namespace duvela {

struct MenuBarLabel {
    // What the label reads from the model.
    struct Inputs {
        ModelState::Phase phase = {};
        bool userPaused = false;
        bool accepting = false;
        bool updatePending = false;
        bool screenCaptureAttention = false;
        bool attention = false;
        std::map<std::string, std::string> nicknames = {};
    };

    // 0 off, 1 waiting (or showing but paused), 2 showing.
    int iconState = 0;
    // A badge on the icon.
    bool attention = false;
    std::string accessibilityText;

    static MenuBarLabel make(const Inputs& inputs);
    static MenuBarLabel of(MacAppModel& model);
    // The phone's name in the label: its nickname, else its cleaned client name.
    static std::string phoneName(const ReceiverPeer& peer,
                                 const std::map<std::string, std::string>& nicknames);

    friend bool operator==(const MenuBarLabel&, const MenuBarLabel&) = default;
};

}  // namespace duvela
