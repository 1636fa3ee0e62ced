// The event loop shared by the Asio queues: one io_context whose handlers run as tasks of the
// queue that owns it. Kept behind a shared pointer so that a loop thread can outlive its queue
// object when the queue is released from its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

struct AsioLoop {
    // Not the single-thread hint: with it Asio keeps what a task posts aside until the task ends,
    // so that a post from another thread, made later, could run first, and a nested pump would
    // not see it.
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(context)};

    static std::uint64_t nowNs() {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }

    static void post(const std::shared_ptr<AsioLoop>& loop, const Queue* owner, Task task) {
        asio::post(loop->context, [owner, task = std::move(task)] {
            Queue::RunningScope scope(owner);
            task();
        });
    }

    static void scheduleAt(const std::shared_ptr<AsioLoop>& loop, const Queue* owner,
                           std::uint64_t deadlineNs, Task task) {
        auto timer = std::make_shared<asio::steady_timer>(
            loop->context, std::chrono::steady_clock::time_point(
                               std::chrono::nanoseconds(static_cast<std::int64_t>(deadlineNs))));
        timer->async_wait([timer, owner, task = std::move(task)](const std::error_code& error) {
            if (error) return;
            Queue::RunningScope scope(owner);
            task();
        });
    }
};

}  // namespace duvela::platform
