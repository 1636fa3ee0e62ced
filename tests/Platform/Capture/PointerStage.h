#pragma once
// A helper X client for pointer capture tests: an override-redirect window of one plain colour over
// a rectangle of the root window, whose cursor is a 16 x 16 square, opaque red in its top half and
// opaque blue in its bottom half, with its hot spot at (4, 4); and the pointer moved where the test
// asks. Used from the test's thread.

#include "Platform/X11/LinuxX11Connection.h"

#include <cstdint>
#include <memory>
#include <string>

namespace duvela::testing {

class PointerStage {
  public:
    static constexpr int cursorSize = 16;
    static constexpr int hotX = 4;
    static constexpr int hotY = 4;
    // 0xRRGGBB
    static constexpr std::uint32_t top = 0xFF0000;
    static constexpr std::uint32_t bottom = 0x0000FF;
    static constexpr std::uint32_t background = 0x00FF00;

    PointerStage(const std::string& displayName, int x, int y, int width, int height);
    ~PointerStage();
    bool ok() const { return window_ != 0; }

    // Moves the pointer to (x, y) of the root window and waits until the server has done it.
    void warp(int x, int y);
    // The colour the cursor shows in row `dy` from its top.
    static std::uint32_t cursorColour(int dy) { return dy < cursorSize / 2 ? top : bottom; }

  private:
    std::shared_ptr<platform::LinuxX11Connection> connection_;
    unsigned long window_ = 0;
    unsigned long cursor_ = 0;
};

}  // namespace duvela::testing
