// What the stream and datagram connections share: the TLS session behind its lock, the metadata
// view of it, and the gate that keeps work asked for before the owner starts a connection. Owned
// by the connection; only Platform/Net uses them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/LinuxTLSEngine.h"
#include "Platform/Net/NetQueue.h"

namespace duvela::platform::linuxnet {

// The engine of an established session behind the lock of its connection, so metadata can be
// read from any thread while the connection's queue keeps using the engine.
struct SessionBox {
    std::mutex mutex;
    std::unique_ptr<TLSEngine> engine;

    // A session with a new engine of `context`.
    static std::expected<std::shared_ptr<SessionBox>, NetError> open(
        const std::shared_ptr<TLSContext>& context);
};

class SessionMetadata final : public TLSMetadata {
  public:
    explicit SessionMetadata(std::shared_ptr<SessionBox> box) : box_(std::move(box)) {}
    std::uint16_t negotiatedCipherSuite() const override;
    std::optional<Bytes> exportKeyingMaterial(std::string_view label,
                                              std::size_t length) const override;

    // The metadata of a ready connection's session; nothing for a plain or unready one. The
    // session is set before the ready state is published, so reading the state first makes the
    // pointer safe to read from any thread.
    static std::shared_ptr<const TLSMetadata> of(ConnectionState state,
                                                 const std::shared_ptr<SessionBox>& session);

  private:
    std::shared_ptr<SessionBox> box_;
};

// The queue of a connection, and the work asked for before the owner started it: that work runs
// on the queue, in order, ahead of the connection's first step, so handlers installed before start
// take effect before the first state is reported.
class StartGate {
  public:
    // Posts `work` once started; keeps it until then.
    void post(std::function<void()> work);
    // Calls `f` with the queue, or with null before start, under the gate's lock, so that work the
    // caller keeps aside before start cannot slip past `open`.
    template <class F>
    void withQueue(F&& f) {
        std::lock_guard lock(mutex_);
        f(queue_);
    }
    // Takes the queue and hands back the kept work; nothing when already started. `alsoLocked`
    // runs under the gate's lock, for the caller's own early state.
    std::optional<std::vector<std::function<void()>>> open(
        NetQueue& queue, const std::function<void()>& alsoLocked = nullptr);
    // Set once by `open` before anything is posted, so it is read without the lock on the queue.
    NetQueue* queue() const { return queue_; }

  private:
    std::mutex mutex_;
    NetQueue* queue_ = nullptr;
    std::vector<std::function<void()>> beforeStart_;
};

NetError notAnIPAddress(const std::string& host);

}  // namespace duvela::platform::linuxnet
