// Demo mode as the command line asks for it, read once, before the model exists: the scene
// ("--ui-demo NAME"; a run is a demo exactly when one is given), the run length in seconds
// ("--demo-seconds", 20 by default) and a screen height in points that stands in for the real
// screen's ("--demo-screen-height", demo runs only). The first occurrence of an option counts;
// a value that does not convert counts as a missing option.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace duvela {

struct DemoMode {
    static constexpr double defaultSeconds = 20;
    // A demo run lasts at most a day; a longer request is a mistake, not a wish.
    static constexpr double maximumSeconds = 86'400;

    std::optional<std::string> scene;
    double seconds = defaultSeconds;
    std::optional<double> screenHeight;

    // `arguments` as the process received them, the program path first.
    static DemoMode parse(std::span<const std::string> arguments);
    static DemoMode parse(int argc, const char* const* argv);

    // A number converts when the whole text is a finite floating-point number in the C locale's
    // conversion and does not begin with white space.
    static std::optional<double> number(std::string_view text);

    // The expandable settings sections start expanded.
    bool expandsSettings() const;
};

}  // namespace duvela
