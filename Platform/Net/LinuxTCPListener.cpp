#include "Platform/Net/LinuxTCPListener.h"

#include "Platform/Net/LinuxSocketSupport.h"
#include "Platform/Net/LinuxStreamConnection.h"

namespace duvela::platform::linuxnet {

LinuxTCPListener::LinuxTCPListener(NetParameters parameters, std::uint16_t port,
                                   std::shared_ptr<TLSContext> tls)
    : parameters_(std::move(parameters)), requestedPort_(port), tls_(std::move(tls)) {}

void LinuxTCPListener::setStateHandler(StateHandler handler) {
    std::lock_guard lock(handlerMutex_);
    stateHandler_ = std::move(handler);
}

void LinuxTCPListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(handlerMutex_);
    newConnectionHandler_ = std::move(handler);
}

void LinuxTCPListener::start(NetQueue& queue) {
    if (queue_ != nullptr) return;
    queue_ = &queue;
    queue.post([self = shared_from_this()]() { self->begin(); });
}

void LinuxTCPListener::begin() {
    if (cancelled_) return;
    acceptor_.emplace(queue_->context());
    asio::error_code error;
    // Dual stack first so IPv4 and IPv6 peers reach the one port; IPv4 alone where the host
    // has no IPv6.
    acceptor_->open(asio::ip::tcp::v6(), error);
    if (!error) {
        acceptor_->set_option(asio::ip::v6_only(false), error);
        if (error) acceptor_->close();
    }
    bool v6 = !error;
    if (!v6) {
        error.clear();
        acceptor_->open(asio::ip::tcp::v4(), error);
    }
    if (error) {
        setState(ListenerState::failed, posixError(error.value()));
        return;
    }
    closeOnExec(acceptor_->native_handle());
    // Lets a restarted listener take its port back while old connections sit in TIME_WAIT;
    // on Linux it never lets two listeners share a TCP port.
    acceptor_->set_option(asio::socket_base::reuse_address(true), error);
    asio::ip::tcp::endpoint endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any()),
                                     requestedPort_);
    acceptor_->bind(endpoint, error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        setState(ListenerState::failed, posixError(error.value()));
        return;
    }
    boundPort_.store(acceptor_->local_endpoint(error).port());
    setState(ListenerState::ready);
    acceptNext();
}

void LinuxTCPListener::acceptNext() {
    if (cancelled_ || !acceptor_ || !acceptor_->is_open()) return;
    acceptor_->async_accept(
        [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
            Queue::RunningScope scope(self->queue_);
            if (self->cancelled_ || error == asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors or an aborted handshake: this one is lost, the listener goes
                // on.
                self->acceptNext();
                return;
            }
            SocketAddress remote;
            remote.length = sizeof remote.storage;
            ::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&remote.storage),
                          &remote.length);
            asio::error_code releaseError;
            int fd = socket.release(releaseError);
            if (!releaseError) {
                closeOnExec(fd);
                auto connection = LinuxStreamConnection::accepted(
                    fd, endpointFromAddress(remote), self->tls_, self->parameters_.noDelay);
                NewConnectionHandler handler;
                {
                    std::lock_guard lock(self->handlerMutex_);
                    handler = self->newConnectionHandler_;
                }
                if (handler) {
                    handler(connection);
                } else {
                    connection->cancel();
                    connection->start(*self->queue_);
                }
            }
            self->acceptNext();
        });
}

void LinuxTCPListener::cancel() {
    if (cancelled_.exchange(true)) return;
    if (queue_ == nullptr) return;
    queue_->post([self = shared_from_this()]() {
        if (self->acceptor_) {
            asio::error_code ignored;
            self->acceptor_->close(ignored);
        }
        self->setState(ListenerState::cancelled);
    });
}

std::optional<std::uint16_t> LinuxTCPListener::port() const {
    int value = boundPort_.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void LinuxTCPListener::setState(ListenerState state, std::optional<NetError> error) {
    StateHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = stateHandler_;
    }
    if (handler) handler(ListenerStateChange{state, std::move(error)});
}

}  // namespace duvela::platform::linuxnet
