/*
 * Takes datagrams from one shared socket and turns each unknown source into a connection object.
 * The first start creates the binding and posts begin, which sets up and binds the socket and arms
 * readMore; each readiness wake-up drains the socket and passes every datagram to dispatch. That
 * feeds a known flow, or opens one through openFlow, with cookieStage in between when TLS is
 * configured. The flow map has its own mutex and holds weak references, so flows live only as long
 * as their holders want them.
 */
#include "Platform/Net/LinuxUDPListener.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace duvela::platform::linuxnet {

LinuxUDPListener::LinuxUDPListener(NetParameters parameters, std::uint16_t port,
                                   std::shared_ptr<TLSContext> tls)
    : parameters_(std::move(parameters)), requestedPort_(port), tls_(std::move(tls)) {}

void LinuxUDPListener::setStateHandler(StateHandler handler) {
    handlers_.setStateHandler(std::move(handler));
}

void LinuxUDPListener::setNewConnectionHandler(NewConnectionHandler handler) {
    handlers_.setNewConnectionHandler(std::move(handler));
}

// Only the first call with a non-null queue takes effect. The binding is created once under the
// mutex and used through a local copy after unlocking, so cancel on another thread sees either no
// binding or the final one.
void LinuxUDPListener::start(std::shared_ptr<Queue> queue) {
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(startMutex_);
        if (binding_ || !queue) return;
        binding_ = std::make_shared<QueueBinding>(std::move(queue));
        binding = binding_;
    }
    binding->onLoop([self = shared_from_this()]() { self->begin(); });
}

void LinuxUDPListener::report(ListenerState state, std::optional<NetError> error) {
    // Reads binding_ without startMutex_: the callers run on the loop, in work posted after start
    // had set it, and it is not replaced afterwards.
    binding_->onOwner([self = shared_from_this(), state, error = std::move(error)]() {
        self->handlers_.report(state, error);
    });
}

void LinuxUDPListener::begin() {
    // A listener cancelled before start ends here: no socket is opened and no state is reported.
    if (cancelled_) return;
    socket_ = std::make_shared<UDPSocketBox>(binding_);
    asio::ip::udp::socket& socket = socket_->socket;
    asio::error_code error;
    const bool v6 = openDualStack<asio::ip::udp>(socket, error);
    if (error) {
        report(ListenerState::failed, posixError(error.value()));
        return;
    }
    socket_->family = v6 ? AF_INET6 : AF_INET;
    int fd = socket.native_handle();
    closeOnExec(fd);
    socket_->fd.store(fd);
    int on = 1;
    if (parameters_.allowLocalEndpointReuse) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (parameters_.serviceClass == ServiceClass::interactiveVideo) {
        // The DSCP fills the upper six bits of this byte: 34 << 2 = 136 = 0x88, with the two ECN
        // bits left zero. A dual-stack socket needs the IPv6 option as well, since each address
        // family reads its own.
        int tos = 0x88;  // DSCP AF41, the usual class of interactive video
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
    // The receiving interface of each datagram names the interface of its flow.
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    // 4 << 20 is 4194304 bytes per direction. The kernel may grant less, and the result is not
    // checked because the listener works with smaller buffers too.
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    socket.bind(anyEndpoint<asio::ip::udp>(v6, requestedPort_), error);
    if (error) {
        asio::error_code ignored;
        socket.close(ignored);
        report(ListenerState::failed, posixError(error.value()));
        return;
    }
    // Reads the port back because a requested port 0 lets the kernel choose. It is stored before
    // ready is reported, so a state handler can already ask for it.
    boundPort_.store(socket.local_endpoint(error).port());
    report(ListenerState::ready, std::nullopt);
    readMore();
}

void LinuxUDPListener::readMore() {
    if (cancelled_) return;
    // Waits for readability without reading, as drain needs recvmsg for the control data. The wait
    // fires once and is armed again after each drain; an error, such as the abort caused by
    // cancel, ends the chain.
    socket_->socket.async_wait(asio::socket_base::wait_read,
                               [self = shared_from_this()](const asio::error_code& error) {
                                   auto scope = self->binding_->loopScope();
                                   if (error || self->cancelled_) return;
                                   self->drain();
                                   self->readMore();
                               });
}

void LinuxUDPListener::drain() {
    int fd = socket_->socket.native_handle();
    std::uint8_t buffer[65536];
    alignas(cmsghdr) std::uint8_t control[256];
    // A bounded number per wake-up keeps the queue responsive under a flood.
    for (int i = 0; i < 256 && !cancelled_; ++i) {
        SocketAddress peer;
        iovec vector{buffer, sizeof buffer};
        // Rebuilt on every pass because recvmsg overwrites the name and control lengths with what
        // it actually filled in.
        msghdr message{};
        message.msg_name = &peer.storage;
        message.msg_namelen = sizeof peer.storage;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR) continue;
            // EAGAIN, or an ICMP error of an earlier send: nothing more to read right now.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Other errors use up one pass and the loop tries again, since datagrams may be
            // waiting behind them.
            continue;
        }
        peer.length = message.msg_namelen;
        // Interface indexes start at 1, so 0 remains when no packet info came with the datagram.
        unsigned index = 0;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                index = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(header))->ipi_ifindex;
            } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
                index = reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(header))->ipi6_ifindex;
            }
        }
        // A count of 0 is an empty datagram, not an end of stream, and is dispatched like the
        // others.
        dispatch(peer, Bytes(buffer, buffer + count), interfaceForIndex(index));
    }
}

void LinuxUDPListener::dispatch(const SocketAddress& peer, Bytes datagram,
                                const std::string& interfaceName) {
    std::string key = peer.key();
    std::shared_ptr<LinuxDatagramConnection> flow;
    {
        std::lock_guard lock(flowsMutex_);
        if (auto it = flows_.find(key); it != flows_.end()) {
            flow = it->second.lock();
            // The flow's holders dropped it without removing it here. The entry goes, and this
            // same datagram is then treated as the first from a new peer.
            if (!flow) flows_.erase(it);
        }
    }
    if (flow) {
        flow->deliver(std::move(datagram));
        return;
    }
    if (tls_) {
        cookieStage(peer, datagram, interfaceName);
        return;
    }
    openFlow(peer, interfaceName, nullptr, std::move(datagram));
}

void LinuxUDPListener::cookieStage(const SocketAddress& peer, const Bytes& datagram,
                                   const std::string& interfaceName) {
    SSL* ssl = SSL_new(tls_->native());
    if (ssl == nullptr) return;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise signal end of file; -1 makes it mean "retry later".
    // SSL_set_bio then hands both BIOs to the SSL, so SSL_free releases them as well.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_mtu(ssl, dtlsLinkMTU);
    std::string key = peer.key();
    SSL_set_app_data(ssl, &key);
    BIO_write(in, datagram.data(), static_cast<int>(datagram.size()));
    // DTLSv1_listen wants an address to fill in, but the peer is already known from recvmsg, so it
    // is freed unread.
    BIO_ADDR* client = BIO_ADDR_new();
    ERR_clear_error();
    // Stateless: nothing about this source is kept unless it proves it can receive here.
    int result = DTLSv1_listen(ssl, client);
    BIO_ADDR_free(client);
    ERR_clear_error();
    // Sent before the result is examined, because the cookie request is produced exactly when the
    // peer is not yet verified.
    Bytes reply(BIO_ctrl_pending(out));
    if (!reply.empty()) {
        int read = BIO_read(out, reply.data(), static_cast<int>(reply.size()));
        reply.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
        sendDatagrams(socket_->socket.native_handle(), &peer, std::span(&reply, 1), nullptr);
    }
    if (result != 1) {
        SSL_free(ssl);
        return;
    }
    // No first datagram is passed on: it was already written into the input BIO of the SSL that
    // the engine adopts.
    openFlow(peer, interfaceName, TLSEngine::adopt(tls_, ssl, key), std::nullopt);
}

void LinuxUDPListener::openFlow(const SocketAddress& peer, const std::string& interfaceName,
                                std::unique_ptr<TLSEngine> engine, std::optional<Bytes> first) {
    const bool secured = engine != nullptr;
    Endpoint remote = endpointFromAddress(peer, interfaceName);
    auto flow = LinuxDatagramConnection::serverFlow(weak_from_this(), socket_, peer, remote,
                                                    std::move(engine));
    if (secured) {
        // Runs before flowsMutex_ is taken, because a cancelled flow calls removeFlow, which locks
        // that same non-recursive mutex.
        for (auto& victim : handshakes_.admit(flow, remote.host)) victim->cancel();
    }
    {
        std::lock_guard lock(flowsMutex_);
        flows_[peer.key()] = flow;
    }
    if (first) flow->deliver(std::move(*first));
    // The lambda's strong reference keeps the new flow alive until the hand-over, as the map holds
    // it only weakly.
    binding_->onOwner(
        [self = shared_from_this(), flow]() mutable { self->handOver(std::move(flow)); });
}

void LinuxUDPListener::handOver(std::shared_ptr<Connection> flow) {
    NewConnectionHandler handler = handlers_.newConnectionHandler();
    // Checked on the owner's queue, so a cancel that arrives after the flow was opened still keeps
    // it from the handler.
    if (handler && !cancelled_) {
        handler(std::move(flow));
        return;
    }
    flow->cancel();
    flow->start(binding_->owner());
}

void LinuxUDPListener::removeFlow(const std::string& key, const LinuxDatagramConnection* flow) {
    std::lock_guard lock(flowsMutex_);
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    auto current = it->second.lock();
    // The peer may already have a newer flow under the same key. Only an expired entry or the
    // caller's own is erased, so a late removal cannot cut off the successor.
    if (!current || current.get() == flow) flows_.erase(it);
}

void LinuxUDPListener::cancel() {
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(startMutex_);
        binding = binding_;
    }
    if (!binding) return;
    binding->onLoop([self = shared_from_this()]() {
        if (self->socket_) {
            asio::error_code ignored;
            // Aborts the pending wait but leaves the socket open, because flows handed out earlier
            // share socket_ and may still send through it.
            self->socket_->socket.cancel(ignored);
        }
        self->report(ListenerState::cancelled, std::nullopt);
    });
}

std::optional<std::uint16_t> LinuxUDPListener::port() const {
    return boundPort_.load();
}

}  // namespace duvela::platform::linuxnet
