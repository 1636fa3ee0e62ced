// The top-level windows an X server shows, as a person would see them: for the tests that run the
// program and wait for one of its windows to appear.
#pragma once

#include <string>
#include <vector>

namespace duvela::testing {

struct ShownWindow {
    std::string title;
    int width = 0;
    int height = 0;
};

// The viewable children of the root window with their titles (the desktop's UTF-8 name, else the
// plain one); none when the display cannot be opened.
std::vector<ShownWindow> shownWindows(const std::string& displayName);

}  // namespace duvela::testing
