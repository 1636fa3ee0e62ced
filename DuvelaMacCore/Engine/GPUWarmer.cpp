/*
 * Runs a small GPU workload on a background thread for as long as activity reports keep coming. A
 * report claims a loop under the state lock by setting the running flag and raising the
 * generation, and the loop carries that number as its claim. Before each dispatch it compares its
 * number with the current one, so disallowing or destruction needs no signal to the thread. Thread
 * records sit in a separate list and are joined on a later start or at destruction.
 */
#include "DuvelaMacCore/Engine/GPUWarmer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"

namespace duvela {

GPUWarmer::Timing GPUWarmer::Timing::system() {
    return {[] { return HostClock::nowNs(); },
            [](double seconds) {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            }};
}

GPUWarmer::GPUWarmer(std::shared_ptr<RunLogger> logger,
                     std::shared_ptr<platform::GPUCompute> compute)
    : GPUWarmer(std::move(logger), std::move(compute), Settings{}, Timing::system()) {}

GPUWarmer::GPUWarmer(std::shared_ptr<RunLogger> logger,
                     std::shared_ptr<platform::GPUCompute> compute, Settings settings,
                     Timing timing)
    : logger_(std::move(logger)),
      compute_(std::move(compute)),
      settings_(settings),
      timing_(std::move(timing)) {}

// Loop threads use this object's members, so they must be joined before the members go. A loop
// notices the stop only after its current dispatch and rest.
GPUWarmer::~GPUWarmer() {
    state_.withLock([](State& s) {
        s.allowed = false;
        s.running = false;
        ++s.generation;
    });
    // Takes the list out first, so the joins hold no lock.
    auto loops = loops_.exchange({});
    for (auto& loop : loops)
        if (loop.thread.joinable()) loop.thread.join();
}

void GPUWarmer::noteActivity() {
    const std::uint64_t now = timing_.nowNs();
    const auto started = state_.withLock([&](State& s) -> std::optional<std::int64_t> {
        if (!s.allowed || s.failed) return std::nullopt;
        // Refreshed for a running loop too, which pushes its idle end further out.
        s.lastActivityNs = now;
        if (s.running) return std::nullopt;
        s.running = true;
        return ++s.generation;
    });
    if (started) startLoop(*started);
}

void GPUWarmer::setAllowed(bool allowed) {
    state_.withLock([&](State& s) {
        if (allowed == s.allowed) return;
        s.allowed = allowed;
        if (!allowed) {
            s.running = false;
            // Retires the loop by number: if loop 1 still rests when this makes the generation 2
            // and a new frame claims 3, loop 1 sees 3, ends, and leaves the running flag to loop
            // 3.
            ++s.generation;
        } else {
            s.failed = false;
        }
    });
}

bool GPUWarmer::isRunning() const {
    return state_.read([](const State& s) { return s.running; });
}

void GPUWarmer::startLoop(std::int64_t generation) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, generation, done] {
        pthread_setname_np(pthread_self(), "duvela.gpu-warm");
        run(generation);
        done->store(true);
    });
    // Loops that have ended are joined here, so finished threads do not pile up.
    std::vector<Loop> finished;
    loops_.withLock([&](std::vector<Loop>& loops) {
        auto ended = std::stable_partition(loops.begin(), loops.end(),
                                           [](const Loop& l) { return !l.done->load(); });
        std::move(ended, loops.end(), std::back_inserter(finished));
        loops.erase(ended, loops.end());
        loops.push_back({std::move(thread), std::move(done)});
    });
    // Joined outside the lock; each has set its done flag as its last step, so the wait is short.
    for (auto& loop : finished) loop.thread.join();
}

void GPUWarmer::run(std::int64_t generation) {
    // Built on the loop's thread, so the capture queue does not wait for it; a failed attempt
    // leaves the slot empty for a later loop.
    const bool ready = kernel_.withLock([&](std::unique_ptr<platform::WarmupKernel>& kernel) {
        if (kernel) return true;
        auto made = compute_->makeWarmupKernel(settings_.threadCount);
        if (!made) return false;
        kernel = std::move(*made);
        return true;
    });
    if (!ready) {
        logger_->log("gpu_warmup_failed");
        state_.withLock([&](State& s) {
            s.failed = true;
            // A newer loop may own the flag by now, so only the current one clears it.
            if (s.generation == generation) s.running = false;
        });
        return;
    }

    const std::uint64_t start = timing_.nowNs();
    logger_->log("gpu_warmup_start");
    const char* reason = "stopped";
    std::int64_t dispatches = 0;
    double busy = 0;
    for (;;) {
        const bool goOn = state_.withLock([&](State& s) {
            if (s.generation != generation || !s.allowed) return false;
            const double idle = elapsedSeconds(timing_.nowNs(), s.lastActivityNs);
            if (idle > settings_.idleTimeoutS) {
                s.running = false;
                reason = "idle";
                return false;
            }
            return true;
        });
        if (!goOn) break;
        const auto ran = kernel_.withLock([&](std::unique_ptr<platform::WarmupKernel>& kernel) {
            return kernel->dispatch(settings_.iterations);
        });
        if (ran) {
            ++dispatches;
            busy += std::max(0.0, *ran);
        }
        timing_.rest(settings_.restS);
    }
    const double seconds = elapsedSeconds(timing_.nowNs(), start);
    // 40 dispatches of 3 ms over 0.6 s give a ratio of 0.12 / 0.6 = 0.2.
    logger_->log("gpu_warmup_stop", {{"reason", reason},
                                     {"seconds", seconds},
                                     {"dispatches", dispatches},
                                     {"gpu_busy_ratio", seconds > 0 ? busy / seconds : 0.0}});
}

}  // namespace duvela
