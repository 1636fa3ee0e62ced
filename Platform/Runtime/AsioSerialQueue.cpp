/*
 * Runs one Asio loop on a thread of its own and hands posted tasks and timers to that loop under
 * this queue's name as owner. The thread shares ownership of the loop, not of the queue, so the
 * loop outlasts a queue released by its own task.
 */
#include "Platform/Runtime/AsioSerialQueue.h"

#include <pthread.h>

#include "Platform/Runtime/AsioLoop.h"

namespace duvela::platform {

std::shared_ptr<AsioSerialQueue> AsioSerialQueue::create(std::string name) {
    return std::make_shared<AsioSerialQueue>(std::move(name));
}

AsioSerialQueue::AsioSerialQueue(std::string name)
    : name_(std::move(name)), loop_(std::make_shared<AsioLoop>()) {
    // Linux takes at most 15 bytes and a null as a thread name and refuses a longer one.
    thread_ = std::thread([loop = loop_, threadName = name_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        loop->context.run();
    });
}

AsioSerialQueue::~AsioSerialQueue() {
    loop_->work.reset();
    loop_->context.stop();
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released by its own task: the thread keeps the loop alive and ends after this task.
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void AsioSerialQueue::post(Task task) {
    AsioLoop::post(loop_, this, std::move(task));
}

std::uint64_t AsioSerialQueue::nowNs() const {
    return AsioLoop::nowNs();
}

asio::io_context& AsioSerialQueue::context() {
    return loop_->context;
}

void AsioSerialQueue::scheduleAt(std::uint64_t deadlineNs, Task task) {
    AsioLoop::scheduleAt(loop_, this, deadlineNs, std::move(task));
}

}  // namespace duvela::platform
