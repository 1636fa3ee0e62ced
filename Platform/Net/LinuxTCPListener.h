// The TCP listener: a dual-stack socket (IPv4 only where IPv6 is absent) whose accepted streams
// become LinuxStreamConnections sharing the listener's TLS context.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>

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
    void start(NetQueue& queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

  private:
    void begin();
    void acceptNext();

    NetParameters parameters_;
    std::uint16_t requestedPort_;
    std::shared_ptr<TLSContext> tls_;
    NetQueue* queue_ = nullptr;
    ListenerHandlers handlers_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    BoundPort boundPort_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace duvela::platform::linuxnet
