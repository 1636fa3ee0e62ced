// What the listeners and connections of the Linux backend share: the binding of their sockets to
// an Asio loop and of their events to the owner's queue, the TLS session behind its lock, the
// metadata view of it, and the gate that keeps work asked for before the owner starts a
// connection. Owned by the listener or connection; only Platform/Net uses them.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/LinuxTLSEngine.h"
#include "Platform/Runtime/AsioSerialQueue.h"

namespace duvela::platform::linuxnet {

// Sockets need an Asio loop; the owner's queue may be any queue. When the owner's queue is an
// Asio serial queue, its loop carries the sockets and events run in place on its thread. Any
// other queue (a manual queue of a test, the main queue) gets the shared I/O loop
// "duvela.net.io": socket work runs there and every event is posted to the owner's queue.
//
// Threading contract of the users: socket objects are touched only inside `onLoop`; the state
// the owner sees (buffers, handlers, the TLS engine) only inside `onOwner` or a task of the
// owner's queue. The owner's queue is held weakly: once its owner releases it, events for it are
// dropped (and an Asio queue takes its loop and the sockets' pending work with it).
class QueueBinding {
  public:
    explicit QueueBinding(const std::shared_ptr<Queue>& owner);

    // Valid while the owner's queue lives (or for as long as the shared loop is used).
    asio::io_context& context() { return *context_; }
    std::shared_ptr<Queue> owner() const { return owner_.lock(); }

    // Runs `task` on the loop's thread: in place when called there, else posted.
    void onLoop(Task task);
    // Runs `task` as work of the owner's queue: in place when the loop is the owner's and the
    // caller runs on it, else posted to the queue.
    void onOwner(Task task);
    // Posts `task` to the owner's queue, never in place.
    void postToOwner(Task task);
    // Arms a timer on the owner's queue; an inactive timer once the queue is gone.
    Timer afterOnOwner(std::uint64_t delayNs, Task task);

    // What a raw Asio completion establishes first, so that the checks above know where it runs.
    Queue::RunningScope loopScope() const { return Queue::RunningScope(loopQueue_); }

  private:
    // The loop thread must never hold the last reference to its own queue (it would have to
    // join itself), so work already on a queue reaches it through its raw pointer.
    bool onLoopThread() const { return Queue::current() == loopQueue_; }
    bool onOwnerQueue() const { return Queue::current() == ownerQueue_; }

    std::weak_ptr<Queue> owner_;
    Queue* ownerQueue_ = nullptr;
    const Queue* loopQueue_ = nullptr;
    asio::io_context* context_ = nullptr;
    // The shared loop, when the owner's queue is not an Asio queue; it must outlive the sockets.
    std::shared_ptr<AsioSerialQueue> sharedLoop_;
};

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

// The binding of a connection, and the work asked for before the owner started it: that work
// runs on the owner's queue, in order, ahead of the connection's first step, so handlers
// installed before start take effect before the first state is reported.
class StartGate {
  public:
    // Posts `work` to the owner's queue once started; keeps it until then.
    void post(std::function<void()> work);
    // Calls `f` with the binding, or with null before start, under the gate's lock, so that work
    // the caller keeps aside before start cannot slip past `open`.
    template <class F>
    void withBinding(F&& f) {
        std::lock_guard lock(mutex_);
        f(binding_.get());
    }
    // Binds to the queue and hands back the kept work; nothing when already started.
    // `alsoLocked` runs under the gate's lock, for the caller's own early state.
    std::optional<std::vector<std::function<void()>>> open(
        std::shared_ptr<Queue> queue, const std::function<void()>& alsoLocked = nullptr);
    // Set once by `open` before anything is posted, so it is read without the lock afterwards.
    QueueBinding* binding() const { return binding_.get(); }
    std::shared_ptr<QueueBinding> bindingPointer() const { return binding_; }

  private:
    std::mutex mutex_;
    std::shared_ptr<QueueBinding> binding_;
    std::vector<std::function<void()>> beforeStart_;
};

NetError notAnIPAddress(const std::string& host);

}  // namespace duvela::platform::linuxnet
