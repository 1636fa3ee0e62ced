#include "Platform/Net/LinuxStreamConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace duvela::platform::linuxnet {

std::shared_ptr<LinuxStreamConnection> LinuxStreamConnection::accepted(
    int fd, Endpoint remote, std::shared_ptr<TLSContext> tls, bool noDelay) {
    std::shared_ptr<LinuxStreamConnection> connection(new LinuxStreamConnection());
    connection->acceptedFd_ = fd;
    connection->remote_ = std::move(remote);
    connection->tlsContext_ = std::move(tls);
    connection->noDelay_ = noDelay;
    return connection;
}

std::shared_ptr<LinuxStreamConnection> LinuxStreamConnection::dialing(
    Endpoint remote, std::shared_ptr<TLSContext> tls, bool noDelay) {
    std::shared_ptr<LinuxStreamConnection> connection(new LinuxStreamConnection());
    connection->dial_ = true;
    connection->remote_ = std::move(remote);
    connection->tlsContext_ = std::move(tls);
    connection->noDelay_ = noDelay;
    return connection;
}

LinuxStreamConnection::~LinuxStreamConnection() {
    if (acceptedFd_ >= 0) ::close(acceptedFd_);
}

void LinuxStreamConnection::setStateHandler(StateHandler handler) {
    gate_.post([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->stateHandler_ = std::move(handler);
    });
}

void LinuxStreamConnection::start(NetQueue& queue) {
    auto early = gate_.open(queue);
    if (!early) return;
    queue.post([self = shared_from_this(), early = std::move(*early)]() {
        for (const auto& work : early) work();
        self->begin();
    });
}

void LinuxStreamConnection::begin() {
    if (cancelled_) return;
    setState(ConnectionState::preparing);
    if (!dial_) {
        const SocketAddress local = localAddress(acceptedFd_);
        asio::error_code error;
        socket_.emplace(gate_.queue()->context());
        socket_->assign(
            local.storage.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
            acceptedFd_, error);
        if (error) {
            fail(posixError(error.value()));
            return;
        }
        acceptedFd_ = -1;
        {
            std::lock_guard lock(endpointMutex_);
            remote_.interfaceName = interfaceForLocalAddress(local);
        }
        connected();
        return;
    }
    auto address = addressFromEndpoint(remote_);
    if (!address) {
        fail(notAnIPAddress(remote_.host));
        return;
    }
    asio::error_code parseError;
    asio::ip::address ip = asio::ip::make_address(remote_.host, parseError);
    if (parseError) {
        fail(notAnIPAddress(remote_.host));
        return;
    }
    socket_.emplace(gate_.queue()->context());
    // Opened here, not by the connect, so close-on-exec is set before it carries anything.
    asio::error_code openError;
    socket_->open(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), openError);
    if (openError) {
        fail(posixError(openError.value()));
        return;
    }
    closeOnExec(socket_->native_handle());
    socket_->async_connect(asio::ip::tcp::endpoint(ip, remote_.port),
                           [self = shared_from_this()](const asio::error_code& error) {
                               Queue::RunningScope scope(self->gate_.queue());
                               if (self->cancelled_) return;
                               if (error) {
                                   self->fail(posixError(error.value()));
                                   return;
                               }
                               self->connected();
                           });
}

void LinuxStreamConnection::connected() {
    asio::error_code ignored;
    if (noDelay_) socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
    if (dial_) {
        const std::string interfaceName =
            interfaceForLocalAddress(localAddress(socket_->native_handle()));
        std::lock_guard lock(endpointMutex_);
        remote_.interfaceName = interfaceName;
    }
    if (!tlsContext_) {
        setState(ConnectionState::ready);
        for (auto& write : beforeReady_)
            doSend(std::move(write.bytes), std::move(write.completion));
        beforeReady_.clear();
        readMore();
        return;
    }
    auto session = SessionBox::open(tlsContext_);
    if (!session) {
        fail(session.error());
        return;
    }
    session_ = std::move(*session);
    std::vector<Bytes> none;
    TLSEngine::Progress progress;
    {
        std::lock_guard lock(session_->mutex);
        progress = session_->engine->advance(none);
    }
    flushTLSOutput();
    if (progress.error) {
        fail(*progress.error);
        return;
    }
    readMore();
}

void LinuxStreamConnection::readMore() {
    if (cancelled_ || !socket_) return;
    socket_->async_read_some(
        asio::buffer(readBuffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
            Queue::RunningScope scope(self->gate_.queue());
            self->onRead(error, count);
        });
}

void LinuxStreamConnection::onRead(const asio::error_code& error, std::size_t count) {
    if (cancelled_) return;
    ConnectionState current = state_.load();
    if (current == ConnectionState::failed) return;
    bool ended = error == asio::error::eof;
    if (error && !ended) {
        fail(posixError(error.value()));
        return;
    }
    if (!session_) {
        inbound_.insert(inbound_.end(), readBuffer_.begin(), readBuffer_.begin() + count);
        if (ended) endOfStream_ = true;
        deliverReceives();
        if (!ended) readMore();
        return;
    }
    std::vector<Bytes> records;
    TLSEngine::Progress progress;
    {
        std::lock_guard lock(session_->mutex);
        session_->engine->feed(std::span(readBuffer_.data(), count));
        if (ended) session_->engine->feedEndOfStream();
        progress = session_->engine->advance(records);
    }
    flushTLSOutput();
    for (const Bytes& record : records)
        inbound_.insert(inbound_.end(), record.begin(), record.end());
    if (progress.error) {
        fail(*progress.error);
        return;
    }
    if (progress.handshakeCompleted) {
        setState(ConnectionState::ready);
        if (cancelled_) return;
        for (auto& write : beforeReady_)
            doSend(std::move(write.bytes), std::move(write.completion));
        beforeReady_.clear();
    }
    if (progress.peerClosed || ended) endOfStream_ = true;
    deliverReceives();
    if (!endOfStream_) readMore();
}

void LinuxStreamConnection::deliverReceives() {
    while (!receives_.empty()) {
        PendingReceive& next = receives_.front();
        bool enough = inbound_.size() >= next.minimum && !inbound_.empty();
        if (!enough && !endOfStream_ && !readError_) return;
        PendingReceive receive = std::move(next);
        receives_.pop_front();
        std::optional<Bytes> data;
        if (!inbound_.empty()) {
            std::size_t take = std::min(receive.maximum, inbound_.size());
            data.emplace(inbound_.begin(), inbound_.begin() + take);
            inbound_.erase(inbound_.begin(), inbound_.begin() + take);
        }
        bool complete = endOfStream_ && inbound_.empty();
        receive.completion(std::move(data), complete, data ? std::nullopt : readError_);
    }
}

void LinuxStreamConnection::receive(std::size_t minimum, std::size_t maximum,
                                    ReceiveCompletion completion) {
    gate_.post([self = shared_from_this(), minimum, maximum,
                completion = std::move(completion)]() mutable {
        if (self->cancelled_) {
            completion(std::nullopt, false, posixError(ECANCELED));
            return;
        }
        self->receives_.push_back({std::max<std::size_t>(1, minimum),
                                   std::max<std::size_t>(1, maximum), std::move(completion)});
        self->deliverReceives();
    });
}

void LinuxStreamConnection::send(Bytes data, SendCompletion completion) {
    gate_.post([self = shared_from_this(), data = std::move(data),
                completion = std::move(completion)]() mutable {
        self->doSend(std::move(data), std::move(completion));
    });
}

void LinuxStreamConnection::sendBatch(std::vector<Bytes> datagrams) {
    for (auto& datagram : datagrams) send(std::move(datagram), nullptr);
}

void LinuxStreamConnection::doSend(Bytes data, SendCompletion completion) {
    ConnectionState current = state_.load();
    if (cancelled_ || current == ConnectionState::failed) {
        if (completion)
            completion(posixError(current == ConnectionState::failed ? ENOTCONN : ECANCELED));
        return;
    }
    if (current != ConnectionState::ready) {
        beforeReady_.push_back({std::move(data), std::move(completion)});
        return;
    }
    if (!session_) {
        enqueueWrite(std::move(data), std::move(completion));
        return;
    }
    std::expected<void, NetError> written;
    Bytes output;
    {
        std::lock_guard lock(session_->mutex);
        written = session_->engine->write(data);
        output = session_->engine->takeOutput();
    }
    if (!written) {
        if (completion) completion(written.error());
        fail(written.error());
        return;
    }
    enqueueWrite(std::move(output), std::move(completion));
}

void LinuxStreamConnection::flushTLSOutput() {
    if (!session_) return;
    Bytes output;
    {
        std::lock_guard lock(session_->mutex);
        output = session_->engine->takeOutput();
    }
    if (!output.empty()) enqueueWrite(std::move(output), nullptr);
}

void LinuxStreamConnection::enqueueWrite(Bytes bytes, SendCompletion completion) {
    writes_.push_back({std::move(bytes), std::move(completion)});
    if (!writing_) writeNext();
}

void LinuxStreamConnection::writeNext() {
    if (writes_.empty() || !socket_ || cancelled_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    asio::async_write(
        *socket_, asio::buffer(writes_.front().bytes),
        [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            Queue::RunningScope scope(self->gate_.queue());
            if (self->writes_.empty()) return;
            PendingWrite done = std::move(self->writes_.front());
            self->writes_.pop_front();
            if (done.completion) {
                done.completion(error ? std::optional(posixError(error.value())) : std::nullopt);
            }
            if (error) {
                self->writing_ = false;
                if (!self->cancelled_) self->fail(posixError(error.value()));
                return;
            }
            self->writeNext();
        });
}

void LinuxStreamConnection::setState(ConnectionState state, std::optional<NetError> error) {
    state_.store(state);
    if (stateHandler_) stateHandler_(ConnectionStateChange{state, std::move(error)});
}

void LinuxStreamConnection::fail(NetError error) {
    if (cancelled_ || state_.load() == ConnectionState::failed) return;
    readError_ = error;
    closeSocket();
    deliverReceives();
    setState(ConnectionState::failed, std::move(error));
}

void LinuxStreamConnection::cancel() {
    gate_.post([self = shared_from_this()]() { self->doCancel(); });
}

void LinuxStreamConnection::doCancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (session_ && socket_ && state_.load() == ConnectionState::ready) {
        // A best-effort close_notify so the peer sees an orderly end, without waiting for it.
        Bytes alert;
        {
            std::lock_guard lock(session_->mutex);
            session_->engine->shutdown();
            alert = session_->engine->takeOutput();
        }
        if (!alert.empty() && writes_.empty()) {
            [[maybe_unused]] auto sent = ::send(socket_->native_handle(), alert.data(),
                                                alert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    closeSocket();
    for (auto& write : writes_) {
        if (write.completion) write.completion(posixError(ECANCELED));
    }
    writes_.clear();
    for (auto& write : beforeReady_) {
        if (write.completion) write.completion(posixError(ECANCELED));
    }
    beforeReady_.clear();
    auto receives = std::move(receives_);
    receives_.clear();
    for (auto& receive : receives) receive.completion(std::nullopt, false, posixError(ECANCELED));
    setState(ConnectionState::cancelled);
}

void LinuxStreamConnection::closeSocket() {
    if (!socket_) return;
    asio::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

Endpoint LinuxStreamConnection::remoteEndpoint() const {
    std::lock_guard lock(endpointMutex_);
    return remote_;
}

std::shared_ptr<const TLSMetadata> LinuxStreamConnection::tlsMetadata() const {
    return SessionMetadata::of(state_.load(), session_);
}

}  // namespace duvela::platform::linuxnet
