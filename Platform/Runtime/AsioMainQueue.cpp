#include "Platform/Runtime/AsioMainQueue.h"

#include "Platform/Runtime/AsioLoop.h"

namespace duvela::platform {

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
