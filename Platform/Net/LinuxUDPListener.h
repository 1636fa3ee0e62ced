// The UDP listener: one socket for every peer. Datagrams are demultiplexed by source address into
// flows; with DTLS a source gets a flow only after it returned the cookie of a HelloVerifyRequest,
// which is all a forged address can ever obtain. The socket, the demultiplexing and the cookie
// exchange run on the loop of its QueueBinding; states and new flows are reported on the owner's
// queue.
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
    void start(std::shared_ptr<Queue> queue) override;
    void cancel() override;
    std::optional<std::uint16_t> port() const override;

    // Called by a flow when it is cancelled, so its peer may open a new one.
    void removeFlow(const std::string& key, const LinuxDatagramConnection* flow);

  private:
    // On the loop.
    void begin();
    void readMore();
    void drain();
    void dispatch(const SocketAddress& peer, Bytes datagram, const std::string& interfaceName);
    void cookieStage(const SocketAddress& peer, const Bytes& datagram,
                     const std::string& interfaceName);
    void openFlow(const SocketAddress& peer, const std::string& interfaceName,
                  std::unique_ptr<TLSEngine> engine, std::optional<Bytes> first);
    // On the owner's queue.
    void report(ListenerState state, std::optional<NetError> error);
    void handOver(std::shared_ptr<Connection> flow);

    NetParameters parameters_;
    std::uint16_t requestedPort_;
    std::shared_ptr<TLSContext> tls_;
    std::mutex startMutex_;
    std::shared_ptr<QueueBinding> binding_;
    ListenerHandlers handlers_;
    std::shared_ptr<UDPSocketBox> socket_;
    std::mutex flowsMutex_;
    std::map<std::string, std::weak_ptr<LinuxDatagramConnection>> flows_;
    // DTLS flows still in their handshake (loop side): one who can receive at many addresses
    // may open flows without the key, but only this many at a time.
    HandshakeGuard handshakes_{32, 8};
    BoundPort boundPort_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace duvela::platform::linuxnet
