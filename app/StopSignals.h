// SIGINT, SIGTERM and SIGHUP for `duvela`, for the whole run. They are blocked in the thread that
// makes this object (and so in every thread made after it) and read from a descriptor on a thread
// of the object's own, so a stop is heard at any moment, also while the start-up waits on something
// slow, and no signal is read by anyone else.
//
// During the start-up a signal only marks the stop as asked: the start-up checks `requested()`
// between its steps and unwinds, letting go of what it made. A step can keep it waiting for long
// (an X server or a keyring that never answers); when the start-up has not ended within the grace
// time, the watcher runs the clean-ups of what the start-up made, newest first, and ends the
// process. From `running` on, each signal calls the owner's stop on the watcher's thread, and the
// signals that came during the start-up call it once, at once.
//
// Made once, first thing in main(), and kept until the run's loop has ended; every method may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace duvela {

class StopSignals {
  public:
    // Forgets its clean-up when it goes: made right after what it cleans up, it goes before it.
    class Cleanup {
      public:
        Cleanup(Cleanup&& other) noexcept;
        Cleanup& operator=(Cleanup&&) = delete;
        ~Cleanup();

      private:
        friend class StopSignals;
        Cleanup(StopSignals* owner, std::uint64_t token) : owner_(owner), token_(token) {}
        StopSignals* owner_;
        std::uint64_t token_;
    };

    // `onAbandon` runs, on the watcher's thread, just before the process ends from there.
    static std::expected<std::unique_ptr<StopSignals>, std::string> watch(
        std::chrono::milliseconds grace, std::function<void()> onAbandon = {});
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const;
    // What must not outlive the process should the start-up be abandoned (a child process).
    [[nodiscard]] Cleanup cleanUpOnAbandon(std::function<void()> cleanup);
    // The start-up is over; each signal (and once, those that came already) calls `stop`.
    void running(std::function<void()> stop);

  private:
    StopSignals(int signals, int wake, std::chrono::milliseconds grace,
                std::function<void()> onAbandon);
    void watchLoop();
    void forget(std::uint64_t token);
    [[noreturn]] void abandon(std::unique_lock<std::mutex>& lock);

    const int signals_;
    const int wake_;
    const std::chrono::milliseconds grace_;
    const std::function<void()> onAbandon_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    // Signals not yet answered by a call of `stop`.
    int unanswered_ = 0;
    bool running_ = false;
    bool ending_ = false;
    std::function<void()> stop_;
    std::map<std::uint64_t, std::function<void()>> cleanups_;
    std::uint64_t nextToken_ = 1;
    std::thread watcher_;
};

}  // namespace duvela
