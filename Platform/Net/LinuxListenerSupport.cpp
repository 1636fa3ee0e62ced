/*
 * Holds a listener's callbacks and bounds how many of its connections may be in mid-handshake.
 * Handlers are copied under the mutex and called after its release, so a callback can replace
 * handlers without deadlock. The guard drops settled entries before it counts or admits, and
 * leaves the cancelling of evicted connections to its caller.
 */
#include "Platform/Net/LinuxListenerSupport.h"

#include <algorithm>

namespace duvela::platform::linuxnet {

void ListenerHandlers::setStateHandler(Listener::StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void ListenerHandlers::setNewConnectionHandler(Listener::NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    newConnectionHandler_ = std::move(handler);
}

Listener::NewConnectionHandler ListenerHandlers::newConnectionHandler() const {
    std::lock_guard lock(mutex_);
    return newConnectionHandler_;
}

void ListenerHandlers::report(ListenerState state, std::optional<NetError> error) const {
    Listener::StateHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = stateHandler_;
    }
    if (handler) handler(ListenerStateChange{state, std::move(error)});
}

void HandshakeGuard::prune() {
    std::erase_if(entries_, [](const Entry& entry) {
        auto connection = entry.connection.lock();
        // The guard holds only weak references, so a destroyed connection frees its slot here.
        if (!connection) return true;
        ConnectionState state = connection->state();
        return state == ConnectionState::ready || state == ConnectionState::failed ||
               state == ConnectionState::cancelled;
    });
}

std::size_t HandshakeGuard::count() {
    prune();
    return entries_.size();
}

std::vector<std::shared_ptr<Connection>> HandshakeGuard::admit(
    const std::shared_ptr<Connection>& connection, const std::string& source) {
    prune();
    std::vector<std::shared_ptr<Connection>> evicted;
    auto evict = [&](std::vector<Entry>::iterator it) {
        if (auto victim = it->connection.lock()) evicted.push_back(std::move(victim));
        entries_.erase(it);
    };
    std::size_t fromSource = 0;
    for (const Entry& entry : entries_) fromSource += entry.source == source ? 1 : 0;
    // Both limits must be above zero, since an eviction needs an existing entry. With two allowed
    // per source, a third connection evicts that source's first. One eviction is enough, as each
    // call adds one entry.
    if (fromSource >= maxPerSource_) {
        evict(std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.source == source; }));
    } else if (entries_.size() >= maxTotal_) {
        evict(entries_.begin());
    }
    entries_.push_back(Entry{connection, source});
    return evicted;
}

}  // namespace duvela::platform::linuxnet
