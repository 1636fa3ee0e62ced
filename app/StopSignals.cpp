#include "app/StopSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace duvela {

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::watch(
    std::chrono::milliseconds grace, std::function<void()> onAbandon) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The session's hang-up at logout, or a closed terminal: a stop like the others, never the
    // default end that leaves the virtual displays on. Where it is ignored (nohup) it never comes.
    sigaddset(&stopSignals, SIGHUP);
    if (const int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0)
        return std::unexpected(std::string(std::strerror(error)));
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) return std::unexpected(std::string(std::strerror(errno)));
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const int error = errno;
        close(signals);
        return std::unexpected(std::string(std::strerror(error)));
    }
    std::unique_ptr<StopSignals> made(new StopSignals(signals, wake, grace, std::move(onAbandon)));
    made->watcher_ = std::thread([self = made.get()] { self->watchLoop(); });
    return made;
}

StopSignals::StopSignals(int signals, int wake, std::chrono::milliseconds grace,
                         std::function<void()> onAbandon)
    : signals_(signals), wake_(wake), grace_(grace), onAbandon_(std::move(onAbandon)) {}

StopSignals::~StopSignals() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    close(signals_);
    close(wake_);
}

bool StopSignals::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

StopSignals::Cleanup StopSignals::cleanUpOnAbandon(std::function<void()> cleanup) {
    std::lock_guard lock(mutex_);
    const auto token = nextToken_++;
    cleanups_[token] = std::move(cleanup);
    return Cleanup(this, token);
}

void StopSignals::forget(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    cleanups_.erase(token);
}

void StopSignals::running(std::function<void()> stop) {
    if (!stop) stop = [] {};
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        stop_ = std::move(stop);
    }
    changed_.notify_all();
    // A signal that came during the start-up stops the program now.
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void StopSignals::watchLoop() {
    for (;;) {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(wake_, &count, sizeof count);
        }
        std::unique_lock lock(mutex_);
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals_, &info, sizeof info) == sizeof info) {
                requested_ = true;
                // The start-up's signals are one stop between them.
                if (running_ || unanswered_ == 0) ++unanswered_;
            }
        }
        if (ending_) return;
        if (unanswered_ == 0) continue;
        if (!running_ && !changed_.wait_for(lock, grace_, [&] { return running_ || ending_; }))
            abandon(lock);
        if (ending_) return;
        for (; unanswered_ > 0; --unanswered_) {
            const auto stop = stop_;
            lock.unlock();
            stop();
            lock.lock();
        }
    }
}

void StopSignals::abandon(std::unique_lock<std::mutex>& lock) {
    // The lock stays held: a start-up that finishes a step now waits here until the process ends,
    // and lets go of nothing that a clean-up still uses.
    (void)lock;
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->second();
    if (onAbandon_) onAbandon_();
    _exit(0);
}

StopSignals::Cleanup::Cleanup(Cleanup&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), token_(other.token_) {}

StopSignals::Cleanup::~Cleanup() {
    if (owner_) owner_->forget(token_);
}

}  // namespace duvela
