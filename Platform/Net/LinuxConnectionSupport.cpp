#include "Platform/Net/LinuxConnectionSupport.h"

#include <cerrno>

namespace duvela::platform::linuxnet {

std::expected<std::shared_ptr<SessionBox>, NetError> SessionBox::open(
    const std::shared_ptr<TLSContext>& context) {
    auto engine = TLSEngine::make(context);
    if (!engine) return std::unexpected(engine.error());
    auto session = std::make_shared<SessionBox>();
    session->engine = std::move(*engine);
    return session;
}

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
    std::lock_guard lock(mutex_);
    if (queue_ == nullptr) {
        beforeStart_.push_back(std::move(work));
        return;
    }
    queue_->post(std::move(work));
}

std::optional<std::vector<std::function<void()>>> StartGate::open(
    NetQueue& queue, const std::function<void()>& alsoLocked) {
    std::lock_guard lock(mutex_);
    if (queue_ != nullptr) return std::nullopt;
    queue_ = &queue;
    std::vector<std::function<void()>> early;
    early.swap(beforeStart_);
    if (alsoLocked) alsoLocked();
    return early;
}

NetError notAnIPAddress(const std::string& host) {
    return NetError{NetError::Kind::posix, EINVAL, "not an IP address: " + host};
}

}  // namespace duvela::platform::linuxnet
