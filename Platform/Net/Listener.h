// A TCP or UDP listener of the secure-socket layer, bound to one port (0 = any free port). TCP
// listeners hand each accepted stream to the new-connection handler; UDP listeners demultiplex
// datagrams by peer address into flows and hand each new flow over (for DTLS only after the
// peer answered a cookie, so a forged source address never creates a flow). Handlers are set
// before start and run on the queue the listener was started on (any Queue). Shared ownership;
// a started listener keeps its queue alive until it is cancelled.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/Net/Connection.h"
#include "Platform/Net/NetTypes.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class Listener {
  public:
    using StateHandler = std::function<void(const ListenerStateChange&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    virtual ~Listener() = default;
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
    // Binds and listens on the queue; failure to bind is reported as the failed state.
    virtual void start(std::shared_ptr<Queue> queue) = 0;
    virtual void cancel() = 0;
    // The bound port once ready.
    virtual std::optional<std::uint16_t> port() const = 0;
};

// Fails only for parameters that cannot be used (bad TLS options); binding happens at start.
std::expected<std::shared_ptr<Listener>, NetError> makeListener(const NetParameters& parameters,
                                                                std::uint16_t port);

// How an owner that can run on the real or the in-memory network (MemoryNet.h) makes listeners.
using ListenerFactory = std::function<std::expected<std::shared_ptr<Listener>, NetError>(
    const NetParameters&, std::uint16_t)>;
// makeListener.
ListenerFactory systemListenerFactory();

}  // namespace duvela::platform
