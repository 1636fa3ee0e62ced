#include "Platform/Runtime/DescriptorWatch.h"

#include <asio/posix/stream_descriptor.hpp>

#include "Platform/Runtime/AsioMainQueue.h"

namespace duvela::platform {

struct DescriptorWatch::State {
    State(AsioMainQueue& queue, int fd, std::function<void()> task)
        : main(&queue), descriptor(queue.context(), fd), readable(std::move(task)) {}

    const Queue* main;
    asio::posix::stream_descriptor descriptor;
    std::function<void()> readable;
};

namespace {

void arm(const std::shared_ptr<DescriptorWatch::State>& state) {
    state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak = std::weak_ptr(state)](const asio::error_code& error) {
                                     // A cancelled wait comes back after its watch is gone: it
                                     // touches nothing.
                                     auto state = weak.lock();
                                     if (error || !state) return;
                                     {
                                         Queue::RunningScope scope(state->main);
                                         state->readable();
                                     }
                                     // Level-triggered: what the task left unread wakes the next
                                     // wait at once.
                                     arm(state);
                                 });
}

}  // namespace

std::unique_ptr<DescriptorWatch> DescriptorWatch::start(AsioMainQueue& main, int fd,
                                                        std::function<void()> readable) {
    if (fd < 0) return nullptr;
    auto state = std::make_shared<State>(main, fd, std::move(readable));
    arm(state);
    return std::unique_ptr<DescriptorWatch>(new DescriptorWatch(std::move(state)));
}

DescriptorWatch::DescriptorWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

DescriptorWatch::~DescriptorWatch() {
    asio::error_code ignored;
    state_->descriptor.cancel(ignored);
    // The descriptor is its owner's to close.
    (void)state_->descriptor.release();
}

}  // namespace duvela::platform
