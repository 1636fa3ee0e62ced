// Keeps the GPU busy with a small compute kernel dispatched in a loop on a thread of its own,
// while captured frames keep arriving and the engine allows it, so that the GPU does not drop to
// a low clock between frames. The loop ends by itself 3 s after the last frame and starts again
// with the next one. The engine owns one for its whole life.
//
// Three threads meet here: the capture queue (noteActivity, one short lock per frame), the main
// thread (setAllowed, isRunning) and the loop's thread. State is one lock box, never held while
// the GPU works or the loop rests; a generation number lets at most one loop go on. When the
// kernel cannot be made the warmer logs "gpu_warmup_failed" and stays failed until it is
// disallowed and allowed again. The destructor stops the loop and joins every thread it started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "Platform/Compute/GPUCompute.h"
#include "Platform/Runtime/Locked.h"

namespace duvela {

class GPUWarmer {
  public:
    struct Settings {
        double idleTimeoutS = 3.0;
        double restS = 0.012;
        std::int32_t iterations = 300;
        std::int64_t threadCount = 65'536;
    };
    // The loop's time: the monotonic clock in nanoseconds and a pause of the loop's thread.
    struct Timing {
        std::function<std::uint64_t()> nowNs;
        std::function<void(double seconds)> rest;
        static Timing system();
    };

    // The engine's warmer: the default settings on the system clock.
    GPUWarmer(std::shared_ptr<RunLogger> logger, std::shared_ptr<platform::GPUCompute> compute);
    GPUWarmer(std::shared_ptr<RunLogger> logger, std::shared_ptr<platform::GPUCompute> compute,
              Settings settings, Timing timing);
    ~GPUWarmer();
    GPUWarmer(const GPUWarmer&) = delete;
    GPUWarmer& operator=(const GPUWarmer&) = delete;

    // A frame was captured; starts a loop when allowed and none runs. Capture queue.
    void noteActivity();
    // Main thread: true exactly while the engine streams with the warm-up on and nothing paused.
    void setAllowed(bool allowed);
    bool isRunning() const;

  private:
    struct State {
        bool allowed = false;
        bool running = false;
        std::uint64_t lastActivityNs = 0;
        std::int64_t generation = 0;
        bool failed = false;
    };
    struct Loop {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void run(std::int64_t generation);
    void startLoop(std::int64_t generation);

    std::shared_ptr<RunLogger> logger_;
    std::shared_ptr<platform::GPUCompute> compute_;
    const Settings settings_;
    const Timing timing_;
    Locked<State> state_;
    // Made by the first loop and kept; only loop threads touch it.
    Locked<std::unique_ptr<platform::WarmupKernel>> kernel_;
    Locked<std::vector<Loop>> loops_;
};

}  // namespace duvela
