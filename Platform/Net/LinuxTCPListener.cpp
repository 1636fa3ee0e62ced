/*
 * Listens on a TCP port and turns each accepted socket into a stream connection for the
 * new-connection handler. The acceptor and its pause timer are used on the event loop, while
 * states and connections are reported on the owner's queue. After start, begin opens, binds and
 * listens, and acceptNext then re-arms itself after each accept, by way of pauseAccepting when
 * resources run out. cancel sets a flag the other steps check and closes the acceptor on the loop.
 */
#include "Platform/Net/LinuxTCPListener.h"

#include <algorithm>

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
        // A second start or a null queue is ignored. The mutex is there because cancel reads
        // binding_ too, possibly from another thread.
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
    // Read back from the socket rather than copied from the request: asking for port 0 lets the
    // kernel choose one, and this is where it becomes known.
    boundPort_.store(acceptor_->local_endpoint(error).port());
    // Made now, while descriptors are plentiful: it is needed exactly when they run out.
    pause_.emplace(binding_->context());
    report(ListenerState::ready, std::nullopt);
    acceptNext();
}

void LinuxTCPListener::acceptNext() {
    if (cancelled_ || !acceptor_ || !acceptor_->is_open()) return;
    acceptor_->async_accept([self = shared_from_this()](const asio::error_code& error,
                                                        asio::ip::tcp::socket socket) {
        auto scope = self->binding_->loopScope();
        // Compared by number: the error's category object may come from another library.
        const int code = error.value();
        // Closing the acceptor ends the outstanding accept with ECANCELED, which stops the chain
        // here.
        if (self->cancelled_ || (error && code == ECANCELED)) return;
        // When descriptors or memory run out the waiting connection stays in the backlog, so
        // accepting again at once would fail at once and spin the loop.
        if (error && (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
            self->pauseAccepting();
            return;
        }
        if (error) {
            // An aborted handshake: this one is lost, the listener goes on.
            self->acceptNext();
            return;
        }
        // One success ends the shortage, so the next one starts again from the shortest pause.
        self->backoff_ = std::chrono::milliseconds(0);
        SocketAddress remote;
        // getpeername reads the length as the room available and overwrites it with the size of
        // the address.
        remote.length = sizeof remote.storage;
        ::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&remote.storage),
                      &remote.length);
        asio::error_code releaseError;
        // Asio gives the descriptor up, so this socket object no longer closes it; the new
        // connection owns it and assigns it to a socket of its own binding.
        int fd = socket.release(releaseError);
        if (!releaseError) {
            closeOnExec(fd);
            Endpoint peer = endpointFromAddress(remote);
            auto connection =
                LinuxStreamConnection::accepted(fd, peer, self->tls_, self->parameters_.noDelay);
            if (self->tls_) {
                // With TLS, a new connection may push out others whose handshakes are tracked. One
                // its owner has not started yet gives its descriptor back at once.
                for (auto& victim : self->handshakes_.admit(connection, peer.host)) {
                    victim->cancel();
                }
            }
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
    // Nobody will take this connection. Cancelling before the start closes its descriptor right
    // away, and the start then lets it run its normal cancellation on the owner's queue.
    connection->cancel();
    connection->start(binding_->owner());
}

void LinuxTCPListener::pauseAccepting() {
    // Doubles the pause within bounds: from 0 the clamp gives 10 ms, then 20, 40 and so on to 640,
    // and the next doubling, 1280, is held at 1000.
    backoff_ =
        std::clamp(backoff_ * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    pause_->expires_after(backoff_);
    pause_->async_wait([self = shared_from_this()](const asio::error_code& error) {
        auto scope = self->binding_->loopScope();
        if (error || self->cancelled_) return;
        self->acceptNext();
    });
}

void LinuxTCPListener::cancel() {
    // The exchange lets only the first call through, so cancelled is reported at most once.
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<QueueBinding> binding;
    {
        std::lock_guard lock(startMutex_);
        binding = binding_;
    }
    // A listener that was not started has no queue to report on, so nothing more happens.
    if (!binding) return;
    // If begin is still waiting on the loop it sees the flag and opens nothing; acceptor_ and
    // pause_ are then empty, hence the checks, and cancelled is still reported.
    binding->onLoop([self = shared_from_this()]() {
        if (self->acceptor_) {
            asio::error_code ignored;
            self->acceptor_->close(ignored);
        }
        if (self->pause_) self->pause_->cancel();
        self->report(ListenerState::cancelled, std::nullopt);
    });
}

std::optional<std::uint16_t> LinuxTCPListener::port() const {
    return boundPort_.load();
}

}  // namespace duvela::platform::linuxnet
