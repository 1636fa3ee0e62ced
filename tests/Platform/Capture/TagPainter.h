#pragma once
// A helper X client for capture tests: an override-redirect window over a rectangle of the root
// window, on which a thread of its own paints the frame tag of an incrementing counter at a fixed
// rate. Bounded in time; stops and joins when destroyed.

#include "DuvelaProtocol/FrameTag.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace duvela::testing {

class TagPainter {
  public:
    TagPainter(std::string displayName, int x, int y, int width, int height,
               FrameTag::Placement placement, double hz);
    ~TagPainter();
    std::uint16_t painted() const { return counter_.load(); }
    bool failed() const { return failed_.load(); }

  private:
    void run(const std::string& displayName, int x, int y, int width, int height, double hz);

    FrameTag::Placement placement_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint16_t> counter_{0};
};

}  // namespace duvela::testing
