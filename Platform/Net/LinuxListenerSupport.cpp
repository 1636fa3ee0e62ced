#include "Platform/Net/LinuxListenerSupport.h"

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

}  // namespace duvela::platform::linuxnet
