/*
 * Decides on which thread socket work and owner events run, and holds back work until a connection
 * has an owner. A binding picks its loop once, at construction, and then compares the current
 * queue with raw pointers to choose between running in place and posting. The start gate creates
 * that binding when it opens; before that it collects work, and afterwards it forwards work to the
 * owner's queue. The session box pairs a TLS engine with the mutex under which the metadata view
 * reads it.
 */
#include "Platform/Net/LinuxConnectionSupport.h"

#include <cerrno>

namespace duvela::platform::linuxnet {

namespace {

// One I/O loop for every listener and connection whose owner's queue is not an Asio queue. It
// lives while any of them does.
std::shared_ptr<AsioSerialQueue> sharedIOLoop() {
    // The mutex keeps two first callers from creating two loops. The weak pointer lets the loop
    // end with its last user; the next caller then creates a new one.
    static std::mutex mutex;
    static std::weak_ptr<AsioSerialQueue> current;
    std::lock_guard lock(mutex);
    if (auto loop = current.lock()) return loop;
    auto loop = AsioSerialQueue::create("duvela.net.io");
    current = loop;
    return loop;
}

}  // namespace

QueueBinding::QueueBinding(const std::shared_ptr<Queue>& owner)
    : owner_(owner), ownerQueue_(owner.get()) {
    if (auto asio = std::dynamic_pointer_cast<AsioSerialQueue>(owner)) {
        context_ = &asio->context();
        loopQueue_ = asio.get();
    } else {
        sharedLoop_ = sharedIOLoop();
        context_ = &sharedLoop_->context();
        loopQueue_ = sharedLoop_.get();
    }
}

// With an Asio owner there is no shared loop, so the task goes through the weak owner pointer and
// is dropped when that queue is gone.
void QueueBinding::onLoop(Task task) {
    if (onLoopThread()) {
        task();
    } else if (sharedLoop_) {
        sharedLoop_->post(std::move(task));
    } else if (auto queue = owner_.lock()) {
        queue->post(std::move(task));
    }
}

void QueueBinding::onOwner(Task task) {
    if (onOwnerQueue()) {
        task();
        return;
    }
    postToOwner(std::move(task));
}

void QueueBinding::postToOwner(Task task) {
    if (onOwnerQueue()) {
        ownerQueue_->post(std::move(task));
    } else if (auto queue = owner_.lock()) {
        queue->post(std::move(task));
    }
}

Timer QueueBinding::afterOnOwner(std::uint64_t delayNs, Task task) {
    if (onOwnerQueue()) return ownerQueue_->postAfter(delayNs, std::move(task));
    if (auto queue = owner_.lock()) return queue->postAfter(delayNs, std::move(task));
    return Timer();
}

std::expected<std::shared_ptr<SessionBox>, NetError> SessionBox::open(
    const std::shared_ptr<TLSContext>& context) {
    auto engine = TLSEngine::make(context);
    if (!engine) return std::unexpected(engine.error());
    auto session = std::make_shared<SessionBox>();
    session->engine = std::move(*engine);
    return session;
}

// Gives 0 while the box has no engine.
std::uint16_t SessionMetadata::negotiatedCipherSuite() const {
    std::lock_guard lock(box_->mutex);
    return box_->engine ? box_->engine->cipherSuite() : 0;
}

std::optional<Bytes> SessionMetadata::exportKeyingMaterial(std::string_view label,
                                                           std::size_t length) const {
    std::lock_guard lock(box_->mutex);
    if (!box_->engine) return std::nullopt;
    return box_->engine->exportKeyingMaterial(label, length);
}

std::shared_ptr<const TLSMetadata> SessionMetadata::of(ConnectionState state,
                                                       const std::shared_ptr<SessionBox>& session) {
    if (state != ConnectionState::ready || !session) return nullptr;
    return std::make_shared<SessionMetadata>(session);
}

void StartGate::post(std::function<void()> work) {
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(mutex_);
        if (!binding_) {
            beforeStart_.push_back(std::move(work));
            return;
        }
        // The binding is copied so that posting happens after the gate's lock is released.
        binding = binding_;
    }
    binding->postToOwner(std::move(work));
}

// A second call, or a null queue, changes nothing and leaves the kept work in place. Binding, swap
// and `alsoLocked` share one lock, so concurrent work lands either in the returned list or on the
// queue, never in a list nobody reads again.
std::optional<std::vector<std::function<void()>>> StartGate::open(
    std::shared_ptr<Queue> queue, const std::function<void()>& alsoLocked) {
    std::lock_guard lock(mutex_);
    if (binding_ || !queue) return std::nullopt;
    binding_ = std::make_shared<QueueBinding>(std::move(queue));
    std::vector<std::function<void()>> early;
    early.swap(beforeStart_);
    if (alsoLocked) alsoLocked();
    return early;
}

NetError notAnIPAddress(const std::string& host) {
    return NetError{NetError::Kind::posix, EINVAL, "not an IP address: " + host};
}

}  // namespace duvela::platform::linuxnet
