#include "Platform/Net/LinuxTCPListener.h"

#include "Platform/Net/LinuxSocketSupport.h"
#include "Platform/Net/LinuxStreamConnection.h"

namespace duvela::platform::linuxnet {

LinuxTCPListener::LinuxTCPListener(NetParameters parameters, std::uint16_t port,
                                   std::shared_ptr<TLSContext> tls)
    : parameters_(std::move(parameters)), requestedPort_(port), tls_(std::move(tls)) {}

void LinuxTCPListener::setStateHandler(StateHandler handler) {
    handlers_.setStateHandler(std::move(handler));
}

void LinuxTCPListener::setNewConnectionHandler(NewConnectionHandler handler) {
    handlers_.setNewConnectionHandler(std::move(handler));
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
    const bool v6 = openDualStack<asio::ip::tcp>(*acceptor_, error);
    if (error) {
        handlers_.report(ListenerState::failed, posixError(error.value()));
        return;
    }
    closeOnExec(acceptor_->native_handle());
    // Lets a restarted listener take its port back while old connections sit in TIME_WAIT;
    // on Linux it never lets two listeners share a TCP port.
    acceptor_->set_option(asio::socket_base::reuse_address(true), error);
    acceptor_->bind(anyEndpoint<asio::ip::tcp>(v6, requestedPort_), error);
    if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        handlers_.report(ListenerState::failed, posixError(error.value()));
        return;
    }
    boundPort_.store(acceptor_->local_endpoint(error).port());
    handlers_.report(ListenerState::ready, std::nullopt);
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
                NewConnectionHandler handler = self->handlers_.newConnectionHandler();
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
        self->handlers_.report(ListenerState::cancelled, std::nullopt);
    });
}

std::optional<std::uint16_t> LinuxTCPListener::port() const {
    return boundPort_.load();
}

}  // namespace duvela::platform::linuxnet
