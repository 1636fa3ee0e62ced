// The TCP listener: a dual-stack socket (IPv4 only where IPv6 is absent) whose accepted streams
// become LinuxStreamConnections sharing the listener's TLS context. The acceptor lives on the loop
// of its QueueBinding; states and new connections are reported on the owner's queue.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "Platform/Net/LinuxConnectionSupport.h"
#include "Platform/Net/LinuxListenerSupport.h"
#include "Platform/Net/LinuxTLSEngine.h"
#include "Platform/Net/Listener.h"

namespace duvela::platform::linuxnet {

class LinuxTCPListener final : public Listener,
                               public std::enable_shared_from_this<LinuxTCPListener> {
  public:
    LinuxTCPListener(NetParameters parameters, std::uint16_t port, std::shared_ptr<TLSContext> tls);
    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void start(std::shared_ptr<Queue> queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

  private:
    // On the loop.
    void begin();
    void acceptNext();
    // Out of descriptors: accepting pauses, longer each time, instead of spinning on the error.
    void pauseAccepting();
    // On the owner's queue.
    void report(ListenerState state, std::optional<NetError> error);
    void handOver(std::shared_ptr<Connection> connection);

    NetParameters parameters_;
    std::uint16_t requestedPort_;
    std::shared_ptr<TLSContext> tls_;
    std::mutex startMutex_;
    std::shared_ptr<QueueBinding> binding_;
    ListenerHandlers handlers_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::steady_timer> pause_;
    std::chrono::milliseconds backoff_{0};
    // TLS connections still in their handshake (loop side).
    HandshakeGuard handshakes_{64, 16};
    BoundPort boundPort_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace duvela::platform::linuxnet
