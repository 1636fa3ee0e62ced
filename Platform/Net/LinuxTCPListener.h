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
    void setState(ListenerState state, std::optional<NetError> error = std::nullopt);

    NetParameters parameters_;
    std::uint16_t requestedPort_;
    std::shared_ptr<TLSContext> tls_;
    NetQueue* queue_ = nullptr;
    std::mutex handlerMutex_;
    StateHandler stateHandler_;
    NewConnectionHandler newConnectionHandler_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::atomic<int> boundPort_{-1};
    std::atomic<bool> cancelled_{false};
};

}  // namespace duvela::platform::linuxnet
