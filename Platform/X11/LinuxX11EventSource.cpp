/*
 * Turns readiness of an X socket into drain tasks on the owner's queue, with at most one
 * outstanding at a time. A watcher thread polls the socket together with an eventfd, sets
 * `draining`, posts the task and sleeps on `changed` until the task clears the flag. Pokes and
 * shutdown both write to the eventfd to end a poll.
 */
#include "Platform/X11/LinuxX11EventSource.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace duvela::platform {

struct LinuxX11EventSource::State : std::enable_shared_from_this<State> {
    std::shared_ptr<LinuxX11Connection> connection;
    std::shared_ptr<Queue> queue;
    std::function<void()> drain;
    int wake = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool draining = false;  // a drain is posted and has not finished yet
    std::thread thread;

    ~State() {
        if (wake >= 0) ::close(wake);
    }

    // Writes add up in the eventfd's counter, so three pokes before the next read give a count of
    // 3 and one drain.
    void signal() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // Waits until no drain is outstanding; false when the source stops.
    bool awaitDrained() {
        std::unique_lock lock(mutex);
        // Testing `stopping` too lets the thread leave even if the posted drain never runs.
        changed.wait(lock, [&] { return stopping || !draining; });
        return !stopping;
    }

    void watch() {
        const int fd = connection->fd();
        while (awaitDrained()) {
            // A connection that broke reads as ready forever: the last drain told the owner, and
            // there is nothing more to watch.
            if (connection->lost()) return;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // An interrupted poll lands here; `draining` is still false, so the loop polls again
            // at once.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
            }
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Set before posting: a task finishing first would have its false overwritten, and
                // the thread would wait forever.
                draining = true;
            }
            postDrain();
        }
    }

    void postDrain() {
        // The task holds the state weakly: once the source is gone, nothing drains.
        queue->post([weak = weak_from_this()] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                if (state->stopping) return;
            }
            // Runs without the mutex, so the callback may destroy the source, whose destructor
            // takes it; `state` keeps this object alive meanwhile.
            state->drain();
            {
                std::lock_guard lock(state->mutex);
                state->draining = false;
            }
            state->changed.notify_all();
        });
    }
};

LinuxX11EventSource::LinuxX11EventSource(std::shared_ptr<LinuxX11Connection> connection,
                                         std::shared_ptr<Queue> queue, std::function<void()> drain)
    : state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
    state_->queue = std::move(queue);
    state_->drain = std::move(drain);
    state_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The raw pointer stays valid because the destructor joins before releasing `state_`.
    state_->thread = std::thread([state = state_.get()] {
        pthread_setname_np(pthread_self(), "duvela.x11");
        state->watch();
    });
}

LinuxX11EventSource::~LinuxX11EventSource() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // The thread may be blocked on the condition or in poll, so both get woken.
    state_->changed.notify_all();
    state_->signal();
    state_->thread.join();
}

void LinuxX11EventSource::poke() {
    state_->signal();
}

}  // namespace duvela::platform
