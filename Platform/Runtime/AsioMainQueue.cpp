#include "Platform/Runtime/AsioMainQueue.h"

#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <chrono>

#include "Platform/Runtime/AsioLoop.h"
#include "Platform/Runtime/DescriptorWatch.h"

namespace duvela::platform {
namespace {

class AsioDescriptorWatch final : public DescriptorWatch {
  public:
    struct State {
        State(const Queue* queue, asio::io_context& context, int fd, Task task)
            : main(queue), descriptor(context, fd), readable(std::move(task)) {}

        const Queue* main;
        asio::posix::stream_descriptor descriptor;
        Task readable;
        bool ended = false;
    };

    explicit AsioDescriptorWatch(std::shared_ptr<State> state) : state_(std::move(state)) {
        arm(state_);
    }

    ~AsioDescriptorWatch() override {
        state_->ended = true;
        asio::error_code ignored;
        state_->descriptor.cancel(ignored);
        // The descriptor is its owner's to close.
        (void)state_->descriptor.release();
    }

  private:
    static void arm(const std::shared_ptr<State>& state) {
        state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [weak = std::weak_ptr(state)](const asio::error_code& error) {
                                         // A cancelled wait comes back after its watch is gone:
                                         // it touches nothing.
                                         auto state = weak.lock();
                                         if (error || !state) return;
                                         {
                                             Queue::RunningScope scope(state->main);
                                             state->readable();
                                         }
                                         // Level-triggered: what the task left unread wakes the
                                         // next wait at once, unless the task ended the watch.
                                         if (!state->ended) arm(state);
                                     });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

AsioMainQueue::AsioMainQueue() : loop_(std::make_shared<AsioLoop>()) {}

AsioMainQueue::~AsioMainQueue() {
    stop();
}

void AsioMainQueue::run() {
    loop_->context.run();
}

void AsioMainQueue::stop() {
    loop_->context.stop();
}

bool AsioMainQueue::pumpUntil(const std::function<bool()>& done, std::uint64_t timeoutNs) {
    using Clock = std::chrono::steady_clock;
    auto& context = loop_->context;
    // A day stands for "no limit" without overflowing the clock's arithmetic.
    const auto limit =
        std::chrono::nanoseconds(std::min<std::uint64_t>(timeoutNs, 86'400'000'000'000));
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (context.stopped()) return false;
        // What is ready runs first (poll_one is the call Asio makes safe to nest); only then the
        // pump waits, at most until the deadline.
        if (context.poll_one() > 0) continue;
        if (Clock::now() >= deadline) return false;
        context.run_one_until(deadline);
    }
    return true;
}

std::unique_ptr<DescriptorWatch> AsioMainQueue::watchReadable(int fd, Task readable) {
    return std::make_unique<AsioDescriptorWatch>(std::make_shared<AsioDescriptorWatch::State>(
        this, loop_->context, fd, std::move(readable)));
}

void AsioMainQueue::post(Task task) {
    AsioLoop::post(loop_, this, std::move(task));
}

std::uint64_t AsioMainQueue::nowNs() const {
    return AsioLoop::nowNs();
}

asio::io_context& AsioMainQueue::context() {
    return loop_->context;
}

void AsioMainQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    AsioLoop::scheduleAt(loop_, this, deadlineNs, std::move(task));
}

}  // namespace duvela::platform
