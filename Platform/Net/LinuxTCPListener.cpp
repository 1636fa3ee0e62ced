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

void LinuxTCPListener::start(std::shared_ptr<Queue> queue) {
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(startMutex_);
        if (binding_ || !queue) return;
        binding_ = std::make_shared<QueueBinding>(std::move(queue));
        binding = binding_;
    }
    binding->onLoop([self = shared_from_this()]() { self->begin(); });
}

void LinuxTCPListener::report(ListenerState state, std::optional<NetError> error) {
    binding_->onOwner([self = shared_from_this(), state, error = std::move(error)]() {
        self->handlers_.report(state, error);
    });
}

void LinuxTCPListener::begin() {
    if (cancelled_) return;
    acceptor_.emplace(binding_->context());
    asio::error_code error;
    const bool v6 = openDualStack<asio::ip::tcp>(*acceptor_, error);
    if (error) {
        report(ListenerState::failed, posixError(error.value()));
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
        report(ListenerState::failed, posixError(error.value()));
        return;
    }
    boundPort_.store(acceptor_->local_endpoint(error).port());
    report(ListenerState::ready, std::nullopt);
    acceptNext();
}

void LinuxTCPListener::acceptNext() {
    if (cancelled_ || !acceptor_ || !acceptor_->is_open()) return;
    acceptor_->async_accept(
        [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
            auto scope = self->binding_->loopScope();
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
                self->binding_->onOwner(
                    [self, connection]() mutable { self->handOver(std::move(connection)); });
            }
            self->acceptNext();
        });
}

void LinuxTCPListener::handOver(std::shared_ptr<Connection> connection) {
    NewConnectionHandler handler = handlers_.newConnectionHandler();
    if (handler && !cancelled_) {
        handler(std::move(connection));
        return;
    }
    connection->cancel();
    connection->start(binding_->owner());
}

void LinuxTCPListener::cancel() {
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(startMutex_);
        binding = binding_;
    }
    if (!binding) return;
    binding->onLoop([self = shared_from_this()]() {
        if (self->acceptor_) {
            asio::error_code ignored;
            self->acceptor_->close(ignored);
        }
        self->report(ListenerState::cancelled, std::nullopt);
    });
}

std::optional<std::uint16_t> LinuxTCPListener::port() const {
    return boundPort_.load();
}

}  // namespace duvela::platform::linuxnet
