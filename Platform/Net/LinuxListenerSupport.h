// What the TCP and UDP listeners share: their handlers (set from any thread, called on the
// listener's queue), the port they bound, and the dual-stack opening of their socket. Owned by
// the listener; only Platform/Net uses it.
#pragma once

// A standard header first: Asio picks its allocator from the library configuration it sees,
// and every translation unit must pick the same one.
#include <cstdlib>

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Net/Listener.h"

namespace duvela::platform::linuxnet {

class ListenerHandlers {
  public:
    void setStateHandler(Listener::StateHandler handler);
    void setNewConnectionHandler(Listener::NewConnectionHandler handler);
    // A copy, so the handler runs outside the lock and may set handlers itself.
    Listener::NewConnectionHandler newConnectionHandler() const;
    void report(ListenerState state, std::optional<NetError> error) const;

  private:
    mutable std::mutex mutex_;
    Listener::StateHandler stateHandler_;
    Listener::NewConnectionHandler newConnectionHandler_;
};

// The port a listener bound, readable from any thread; nothing until it is bound.
class BoundPort {
  public:
    void store(std::uint16_t port) { value_.store(port); }
    std::optional<std::uint16_t> load() const {
        const int value = value_.load();
        if (value < 0) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }

  private:
    std::atomic<int> value_{-1};
};

// How long an accepted connection or a DTLS flow may take to complete its handshake. Servers
// keep shorter deadlines of their own; this one holds for every owner.
inline constexpr std::uint64_t handshakeLimitNs = 10'000'000'000;

// The connections of one listener still in their handshake, at most `maxTotal` in all and
// `maxPerSource` from one source address. A newcomer is always let in; the oldest of its source,
// or else the oldest of all, is cancelled to make room, so a flood from one address churns its
// own connections while others still get through. Entries leave when their connection is ready,
// failed, cancelled or gone. Kept on the listener's loop; no lock of its own.
class HandshakeGuard {
  public:
    HandshakeGuard(std::size_t maxTotal, std::size_t maxPerSource)
        : maxTotal_(maxTotal), maxPerSource_(maxPerSource) {}

    // Admits `connection` from `source` and answers the connections to cancel.
    std::vector<std::shared_ptr<Connection>> admit(const std::shared_ptr<Connection>& connection,
                                                   const std::string& source);
    std::size_t count();

  private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        std::string source;
    };
    void prune();

    std::size_t maxTotal_;
    std::size_t maxPerSource_;
    std::vector<Entry> entries_;  // oldest first
};

// Opens `socket` dual stack so IPv4 and IPv6 peers reach the one port, or IPv4 alone where the
// host has no IPv6. True when the socket is IPv6; `error` is set when neither opened.
template <class Protocol, class Socket>
bool openDualStack(Socket& socket, asio::error_code& error) {
    socket.open(Protocol::v6(), error);
    if (!error) {
        socket.set_option(asio::ip::v6_only(false), error);
        if (error) socket.close();
    }
    const bool v6 = !error;
    if (!v6) {
        error.clear();
        socket.open(Protocol::v4(), error);
    }
    return v6;
}

// The wildcard endpoint of the family `openDualStack` chose.
template <class Protocol>
typename Protocol::endpoint anyEndpoint(bool v6, std::uint16_t port) {
    return typename Protocol::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                          : asio::ip::address(asio::ip::address_v4::any()),
                                       port);
}

}  // namespace duvela::platform::linuxnet
