// Where the phone's pointer and keyboard input may go: the virtual display of the chain, and
// whether each injector is enabled. Keyboard input is never enabled while pointer input is not.
// A pure rule; the engine applies it after every change that can affect it.
#pragma once

#include <cstdint>
#include <optional>

namespace duvela {

struct InputTargets {
    struct Facts {
        bool acceptPointerInput = false;
        bool acceptKeyboardInput = false;
        bool pointerPausedForSession = false;
        bool receiverPresent = false;
        bool paused = false;  // any pause reason is present
        bool hasChain = false;
        bool captureFailed = false;
        bool viewOnly = false;
        // The chain's virtual display; absent when its session holds no display.
        std::optional<std::uint32_t> chainDisplayID;
    };

    // None without a chain; 0 for a chain whose session holds no display.
    std::optional<std::uint32_t> displayID;
    bool pointerEnabled = false;
    bool keyboardEnabled = false;

    static InputTargets compute(const Facts& facts);

    friend bool operator==(const InputTargets&, const InputTargets&) = default;
};

}  // namespace duvela
