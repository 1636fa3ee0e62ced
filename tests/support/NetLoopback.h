// Loopback fixtures for tests of the secure-socket layer: a serial queue for the sockets and
// probes that record what listeners and connections report, with bounded waits for real I/O, and
// for servers on real sockets whose deadlines run on a manual clock, the wait that runs the clock
// while it watches the sockets and a client that connects and never speaks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualClock.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::testing {

// Everything a probe records is guarded by one mutex; waits give up after a limit so a broken
// handshake fails the test instead of hanging it.
class Recorder {
  public:
    template <typename Predicate>
    bool waitUntil(Predicate predicate,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return predicate(); });
    }
    template <typename Function>
    auto locked(Function function) {
        std::lock_guard lock(mutex_);
        return function();
    }
    template <typename Function>
    void update(Function function) {
        {
            std::lock_guard lock(mutex_);
            function();
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class ConnectionProbe : public std::enable_shared_from_this<ConnectionProbe> {
  public:
    explicit ConnectionProbe(std::shared_ptr<platform::Connection> connection)
        : connection(std::move(connection)) {}

    static std::shared_ptr<ConnectionProbe> attach(std::shared_ptr<platform::Connection> connection,
                                                   std::shared_ptr<platform::Queue> queue) {
        auto probe = std::make_shared<ConnectionProbe>(std::move(connection));
        std::weak_ptr<ConnectionProbe> weak = probe;
        probe->connection->setStateHandler([weak](const platform::ConnectionStateChange& change) {
            if (auto self = weak.lock()) {
                self->recorder.update([&] { self->states.push_back(change); });
            }
        });
        probe->connection->start(queue);
        return probe;
    }

    bool waitFor(platform::ConnectionState state) {
        return recorder.waitUntil([&] { return has(state); });
    }
    // Waits until the handshake is over one way or the other.
    std::optional<platform::ConnectionState> waitSettled() {
        recorder.waitUntil([&] {
            return has(platform::ConnectionState::ready) ||
                   has(platform::ConnectionState::failed) ||
                   has(platform::ConnectionState::cancelled);
        });
        return recorder.locked([&]() -> std::optional<platform::ConnectionState> {
            for (const auto& change : states) {
                if (change.state == platform::ConnectionState::ready ||
                    change.state == platform::ConnectionState::failed ||
                    change.state == platform::ConnectionState::cancelled) {
                    return change.state;
                }
            }
            return std::nullopt;
        });
    }
    std::optional<platform::NetError> error() {
        return recorder.locked([&]() -> std::optional<platform::NetError> {
            for (const auto& change : states) {
                if (change.error) return change.error;
            }
            return std::nullopt;
        });
    }

    // Receives until `count` bytes (or datagrams) arrived or the limit passed.
    std::vector<Bytes> receive(std::size_t count, std::size_t minimum = 1,
                               std::size_t maximum = 65536) {
        auto received = std::make_shared<std::vector<Bytes>>();
        auto done = std::make_shared<bool>(false);
        auto self = shared_from_this();
        auto next = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weakNext = next;
        *next = [self, received, done, count, minimum, maximum, weakNext]() {
            self->connection->receive(
                minimum, maximum,
                [self, received, done, count, weakNext](std::optional<Bytes> data, bool complete,
                                                        std::optional<platform::NetError> error) {
                    bool finished = false;
                    self->recorder.update([&] {
                        if (data) received->push_back(std::move(*data));
                        finished = complete && !data;
                        finished = finished || error.has_value() || received->size() >= count;
                        if (finished) *done = true;
                    });
                    if (!finished) {
                        if (auto again = weakNext.lock()) (*again)();
                    }
                });
        };
        (*next)();
        recorder.waitUntil([&] { return *done; });
        return recorder.locked([&] {
            *done = true;
            return *received;
        });
    }

    bool has(platform::ConnectionState state) const {
        for (const auto& change : states) {
            if (change.state == state) return true;
        }
        return false;
    }

    std::shared_ptr<platform::Connection> connection;
    Recorder recorder;
    std::vector<platform::ConnectionStateChange> states;
};

class ListenerProbe : public std::enable_shared_from_this<ListenerProbe> {
  public:
    // Starts the listener and every connection it hands over on `queue`.
    static std::shared_ptr<ListenerProbe> start(std::shared_ptr<platform::Listener> listener,
                                                std::shared_ptr<platform::Queue> queue) {
        auto probe = std::make_shared<ListenerProbe>();
        probe->listener = std::move(listener);
        std::weak_ptr<ListenerProbe> weak = probe;
        probe->listener->setStateHandler([weak](const platform::ListenerStateChange& change) {
            if (auto self = weak.lock()) {
                self->recorder.update([&] { self->states.push_back(change.state); });
            }
        });
        // The queue is held weakly: the listener keeps its handler, and the test's release of
        // the queue must end everything on it.
        probe->listener->setNewConnectionHandler(
            [weak, weakQueue = std::weak_ptr<platform::Queue>(queue)](
                std::shared_ptr<platform::Connection> connection) {
                auto self = weak.lock();
                auto queue = weakQueue.lock();
                if (!self || !queue) {
                    connection->cancel();
                    if (queue) connection->start(queue);
                    return;
                }
                auto connectionProbe = ConnectionProbe::attach(std::move(connection), queue);
                self->recorder.update([&] { self->accepted.push_back(connectionProbe); });
            });
        probe->listener->start(queue);
        return probe;
    }

    std::uint16_t waitReady() {
        recorder.waitUntil([&] {
            for (auto state : states) {
                if (state == platform::ListenerState::ready ||
                    state == platform::ListenerState::failed)
                    return true;
            }
            return false;
        });
        return listener->port().value_or(0);
    }
    std::shared_ptr<ConnectionProbe> waitAccepted(std::size_t index) {
        recorder.waitUntil([&] { return accepted.size() > index; });
        return recorder.locked([&] { return accepted.size() > index ? accepted[index] : nullptr; });
    }
    std::size_t acceptedCount() {
        return recorder.locked([&] { return accepted.size(); });
    }

    std::shared_ptr<platform::Listener> listener;
    Recorder recorder;
    std::vector<platform::ListenerState> states;
    std::vector<std::shared_ptr<ConnectionProbe>> accepted;
};

// Waits for something the test observes outside the queues (a socket the server closed): the
// manual clock's own wait wakes only for posted tasks, so it is asked in short slices.
inline bool pumpUntil(platform::ManualClock& clock, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        clock.runUntil(done, std::chrono::milliseconds(10));
    }
    return true;
}

// A TCP socket to `port` on 127.0.0.1 that never speaks; from the loopback address `from` when
// one is given.
class SilentClient {
  public:
    explicit SilentClient(std::uint16_t port, const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~SilentClient() { ::close(fd_); }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;
    bool closedByServer() {
        std::uint8_t byte = 0;
        ssize_t count = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

  private:
    int fd_;
};

}  // namespace duvela::testing
