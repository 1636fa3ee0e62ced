// The UDP listener: one socket for every peer. Datagrams are demultiplexed by source address into
// flows; with DTLS a source gets a flow only after it returned the cookie of a HelloVerifyRequest,
// which is all a forged address can ever obtain.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/Net/LinuxDatagramConnection.h"
#include "Platform/Net/LinuxListenerSupport.h"
#include "Platform/Net/Listener.h"

namespace duvela::platform::linuxnet {

class LinuxUDPListener final : public Listener,
                               public std::enable_shared_from_this<LinuxUDPListener> {
  public:
    LinuxUDPListener(NetParameters parameters, std::uint16_t port, std::shared_ptr<TLSContext> tls);
    void setStateHandler(StateHandler handler) override;
    void setNewConnectionHandler(NewConnectionHandler handler) override;
    void start(NetQueue& queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

    // Called by a flow when it is cancelled, so its peer may open a new one.
    void removeFlow(const std::string& key, const LinuxDatagramConnection* flow);

  private:
    void begin();
    void readMore();
    void drain();
    void dispatch(const SocketAddress& peer, Bytes datagram, const std::string& interfaceName);
    void cookieStage(const SocketAddress& peer, const Bytes& datagram,
                     const std::string& interfaceName);
    void openFlow(const SocketAddress& peer, const std::string& interfaceName,
                  std::unique_ptr<TLSEngine> engine, std::optional<Bytes> first);

    NetParameters parameters_;
    std::uint16_t requestedPort_;
    std::shared_ptr<TLSContext> tls_;
    NetQueue* queue_ = nullptr;
    ListenerHandlers handlers_;
    std::shared_ptr<UDPSocketBox> socket_;
    std::mutex flowsMutex_;
    std::map<std::string, std::weak_ptr<LinuxDatagramConnection>> flows_;
    BoundPort boundPort_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace duvela::platform::linuxnet
