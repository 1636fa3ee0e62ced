/*
 * Moves bytes between one TCP socket, used on the event loop, and the receive and send requests
 * kept on the owner's queue, hopping with onLoop and onOwner. Opening runs through start, begin,
 * openSocket and connected; reading then cycles through readMore, waitReadable, onRead and
 * deliverReceives, and writing through enqueueWrite, writeNext and writeDone. With a TLS context,
 * received bytes pass the session's engine before they reach inbound_, sent bytes before they
 * reach writes_, and the ready state waits for the handshake. Failure and cancellation both close
 * the socket on the loop, and later steps check cancelled_ or the failed state to drop late
 * results.
 */
#include "Platform/Net/LinuxStreamConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace duvela::platform::linuxnet {

namespace {

// The most one read takes from the socket; what arrived is handed on in a buffer of its size.
constexpr std::size_t readChunk = 65536;

}  // namespace

std::shared_ptr<LinuxStreamConnection> LinuxStreamConnection::accepted(
    int fd, Endpoint remote, std::shared_ptr<TLSContext> tls, bool noDelay) {
    // The constructor is private, so make_shared cannot reach it and the object is made with new
    // here.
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

// Closes a descriptor that neither openSocket nor a cancel took. Whoever takes it swaps -1 into
// acceptedFd_, so it is not closed twice.
LinuxStreamConnection::~LinuxStreamConnection() {
    handshakeDeadline_.cancel();
    if (acceptedFd_ >= 0) ::close(acceptedFd_);
}

void LinuxStreamConnection::setStateHandler(StateHandler handler) {
    // The handler belongs to the owner's side, so it goes through the gate. Set before start, it
    // is among the early work and is in place when begin reports preparing.
    gate_.post([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->stateHandler_ = std::move(handler);
    });
}

void LinuxStreamConnection::start(std::shared_ptr<Queue> queue) {
    auto early = gate_.open(queue);
    if (!early) return;
    queue->post([self = shared_from_this(), early = std::move(*early)]() {
        // Work posted before start runs first and in order, so receives and sends made early are
        // already queued when the connection opens or is cancelled.
        for (const auto& work : early) work();
        if (self->cancelBeforeStart_) {
            self->doCancel();
            return;
        }
        self->begin();
    });
}

void LinuxStreamConnection::begin() {
    if (cancelled_) return;
    setState(ConnectionState::preparing);
    // Only an accepted TLS connection gets the deadline; a dialed one has no time limit here. The
    // timer holds a weak pointer, so it does not keep a dropped connection alive, and it does
    // nothing once the state has left preparing.
    if (!dial_ && tlsContext_) {
        handshakeDeadline_ = binding().afterOnOwner(handshakeLimitNs, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->state_.load() != ConnectionState::preparing) return;
            self->fail(NetError{NetError::Kind::posix, ETIMEDOUT, "TLS handshake timed out"});
        });
    }
    binding().onLoop([self = shared_from_this()] { self->openSocket(); });
}

void LinuxStreamConnection::openSocket() {
    if (cancelled_) return;
    // Both outcomes are found on the loop, but fail and connected touch owner-side state, so each
    // is posted to the owner's queue.
    auto failed = [self = shared_from_this()](NetError error) {
        self->binding().onOwner([self, error = std::move(error)] { self->fail(error); });
    };
    auto established = [self = shared_from_this()] {
        asio::error_code ignored;
        if (self->noDelay_) self->socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
        // The interface can be looked up only now: a dialing socket gets its local address from
        // the kernel when it connects.
        const std::string interfaceName =
            interfaceForLocalAddress(localAddress(self->socket_->native_handle()));
        {
            std::lock_guard lock(self->endpointMutex_);
            self->remote_.interfaceName = interfaceName;
        }
        self->binding().onOwner([self] { self->connected(); });
    };
    if (!dial_) {
        int fd = -1;
        {
            // The swap under the mutex decides who owns the descriptor: openSocket or a concurrent
            // cancel gets it, and the other one finds -1 and leaves it alone.
            std::lock_guard lock(acceptedMutex_);
            std::swap(fd, acceptedFd_);
        }
        if (fd < 0) return;
        const SocketAddress local = localAddress(fd);
        asio::error_code error;
        socket_.emplace(binding().context());
        // Asio must be told the protocol of a descriptor it did not open, so the family is read
        // from the bound local address. A dual-stack listener yields AF_INET6 even for an IPv4
        // peer.
        socket_->assign(
            local.storage.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd,
            error);
        // After a failed assign the socket object does not own the descriptor, so it is closed by
        // hand.
        if (error) {
            ::close(fd);
            failed(posixError(error.value()));
            return;
        }
        established();
        return;
    }
    Endpoint remote = remoteEndpoint();
    asio::error_code parseError;
    asio::ip::address ip = asio::ip::make_address(remote.host, parseError);
    // The host must be a numeric address; a name such as "example" is not resolved but fails the
    // connection.
    if (parseError || !addressFromEndpoint(remote)) {
        failed(notAnIPAddress(remote.host));
        return;
    }
    socket_.emplace(binding().context());
    // Opened here, not by the connect, so close-on-exec is set before it carries anything.
    asio::error_code openError;
    socket_->open(ip.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), openError);
    if (openError) {
        failed(posixError(openError.value()));
        return;
    }
    closeOnExec(socket_->native_handle());
    socket_->async_connect(
        asio::ip::tcp::endpoint(ip, remote.port),
        [self = shared_from_this(), failed, established](const asio::error_code& error) {
            auto scope = self->binding().loopScope();
            if (self->cancelled_) return;
            if (error) {
                failed(posixError(error.value()));
                return;
            }
            established();
        });
}

// Runs on the owner's queue once the socket is usable. A cancel or the handshake deadline may have
// come first, so both are checked before anything starts. A plain connection becomes ready here; a
// TLS one sends what the engine has to say first, then reads until onRead sees the handshake
// complete.
void LinuxStreamConnection::connected() {
    if (cancelled_ || state_.load() == ConnectionState::failed) return;
    connected_ = true;
    if (!tlsContext_) {
        // The state must be ready before the held writes are replayed, or doSend would append them
        // to beforeReady_ again while this loop walks it.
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

// Asks for one read at a time; reading_ stays set until onRead, so calling this from several
// places does no harm.
void LinuxStreamConnection::readMore() {
    if (!connected_ || cancelled_ || reading_ || endOfStream_ || readError_) return;
    // Back-pressure: the rest waits in the socket (and then at the peer) until the owner reads.
    if (inbound_.size() >= maxBufferedInput) return;
    reading_ = true;
    binding().onLoop([self = shared_from_this()] { self->waitReadable(); });
}

void LinuxStreamConnection::waitReadable() {
    if (cancelled_ || !socket_ || !socket_->is_open()) return;
    socket_->async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
            auto scope = self->binding().loopScope();
            if (self->cancelled_) return;
            auto deliver = [&self](Bytes data, bool ended, std::optional<NetError> failure) {
                self->binding().onOwner(
                    [self, data = std::move(data), ended, failure = std::move(failure)]() mutable {
                        self->onRead(std::move(data), ended, std::move(failure));
                    });
            };
            if (error) {
                deliver({}, false, posixError(error.value()));
                return;
            }
            // The buffer lives on the stack for this one call, so the bytes are copied into a
            // vector of their exact size before they leave the loop.
            std::uint8_t buffer[readChunk];
            ssize_t count =
                ::recv(self->socket_->native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count < 0) {
                int code = errno;
                // Readiness can be reported with nothing left to read, and MSG_DONTWAIT then
                // returns EAGAIN instead of blocking the loop. It is not an error: the wait is
                // simply armed again.
                if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
                    self->waitReadable();
                    return;
                }
                deliver({}, false, posixError(code));
                return;
            }
            // A recv that returns 0 means the peer has finished sending, so the empty read travels
            // on as the end of the stream.
            deliver(Bytes(buffer, buffer + count), count == 0, std::nullopt);
        });
}

void LinuxStreamConnection::onRead(Bytes data, bool ended, std::optional<NetError> error) {
    reading_ = false;
    if (cancelled_) return;
    if (state_.load() == ConnectionState::failed) return;
    if (error) {
        fail(*error);
        return;
    }
    if (!session_) {
        inbound_.insert(inbound_.end(), data.begin(), data.end());
        if (ended) endOfStream_ = true;
        deliverReceives();
        readMore();
        return;
    }
    std::vector<Bytes> records;
    TLSEngine::Progress progress;
    {
        // Feeding the bytes, marking the end and advancing happen under one lock, so other users
        // of the engine do not see it half way through a read.
        std::lock_guard lock(session_->mutex);
        session_->engine->feed(data);
        if (ended) session_->engine->feedEndOfStream();
        progress = session_->engine->advance(records);
    }
    // Engine output is queued before the error check, so handshake replies go out whether or not
    // this read also yields data. Records decoded ahead of an error are kept as well: fail offers
    // them to waiting receives before the error itself.
    flushTLSOutput();
    for (const Bytes& record : records)
        inbound_.insert(inbound_.end(), record.begin(), record.end());
    if (progress.error) {
        fail(*progress.error);
        return;
    }
    if (progress.handshakeCompleted) {
        handshakeDeadline_.cancel();
        setState(ConnectionState::ready);
        // The state handler has just run and may have cancelled the connection; the held writes
        // were then already completed by doCancel.
        if (cancelled_) return;
        for (auto& write : beforeReady_)
            doSend(std::move(write.bytes), std::move(write.completion));
        beforeReady_.clear();
    }
    // A TLS close from the peer and the end of the TCP stream count the same: what is buffered is
    // still delivered, then receives complete.
    if (progress.peerClosed || ended) endOfStream_ = true;
    deliverReceives();
    readMore();
}

// Serves waiting receives strictly in order, so an unsatisfied first one holds back those behind
// it. With minimum 4 and maximum 10, 3 buffered bytes wait, while 12 deliver 10 and leave 2. After
// the end of the stream or an error the minimum no longer counts, and 3 bytes are handed over as
// they are.
void LinuxStreamConnection::deliverReceives() {
    while (!receives_.empty()) {
        PendingReceive& next = receives_.front();
        bool enough = inbound_.size() >= next.minimum && !inbound_.empty();
        if (!enough && !endOfStream_ && !readError_) return;
        // Taken off the queue before its completion is called, so the completion finds the queue
        // consistent if it leads back here.
        PendingReceive receive = std::move(next);
        receives_.pop_front();
        std::optional<Bytes> data;
        if (!inbound_.empty()) {
            std::size_t take = std::min(receive.maximum, inbound_.size());
            data.emplace(inbound_.begin(), inbound_.begin() + take);
            inbound_.erase(inbound_.begin(), inbound_.begin() + take);
        }
        // Complete is reported with the last bytes, not after them: 3 bytes left at the end of the
        // stream and a maximum of 10 give data and complete together. Data and error never come in
        // one call; the error goes to a receive that finds the buffer empty.
        bool complete = endOfStream_ && inbound_.empty();
        receive.completion(std::move(data), complete, data ? std::nullopt : readError_);
    }
    // Taking bytes out may have brought the buffer below its limit, and a paused read needs this
    // call to resume.
    readMore();
}

void LinuxStreamConnection::receive(std::size_t minimum, std::size_t maximum,
                                    ReceiveCompletion completion) {
    gate_.post([self = shared_from_this(), minimum, maximum,
                completion = std::move(completion)]() mutable {
        if (self->cancelled_) {
            completion(std::nullopt, false, posixError(ECANCELED));
            return;
        }
        // Both bounds are raised to at least 1. A minimum of 0 would not complete with no data
        // anyway, and a maximum of 0 would take nothing and give an empty result.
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
    // TCP keeps no message boundaries, so the datagrams reach the peer as one run of bytes in this
    // order.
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
        // Encrypting and taking the output share one lock, so the bytes queued with this
        // completion include the records of its data. They must be sent in the order the engine
        // made them, since TLS numbers its records.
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
    writeNext();
}

// Keeps one write in flight, because overlapping async_write calls could mix their bytes. Only the
// bytes are moved out; the entry stays at the front with its completion until writeDone removes
// it.
void LinuxStreamConnection::writeNext() {
    if (writing_ || writes_.empty() || cancelled_) return;
    writing_ = true;
    // The bytes travel with the write, so a cancel that empties the list never frees them under
    // the loop.
    auto bytes = std::make_shared<Bytes>(std::move(writes_.front().bytes));
    binding().onLoop([self = shared_from_this(), bytes] {
        auto done = [self](std::optional<NetError> error) {
            self->binding().onOwner([self, error] { self->writeDone(error); });
        };
        if (!self->socket_ || !self->socket_->is_open()) {
            done(posixError(ENOTCONN));
            return;
        }
        asio::async_write(*self->socket_, asio::buffer(*bytes),
                          [self, bytes, done](const asio::error_code& error, std::size_t) {
                              auto scope = self->binding().loopScope();
                              done(error ? std::optional(posixError(error.value())) : std::nullopt);
                          });
    });
}

void LinuxStreamConnection::writeDone(std::optional<NetError> error) {
    writing_ = false;
    // The list is empty when doCancel ran during the write; it has already completed the entry
    // with ECANCELED.
    if (writes_.empty()) return;
    PendingWrite done = std::move(writes_.front());
    writes_.pop_front();
    if (done.completion) done.completion(error);
    if (error) {
        if (!cancelled_) fail(*error);
        return;
    }
    writeNext();
}

void LinuxStreamConnection::setState(ConnectionState state, std::optional<NetError> error) {
    // Stored before the handler is called, so a handler that asks for state() sees the state it is
    // being told about.
    state_.store(state);
    if (stateHandler_) stateHandler_(ConnectionStateChange{state, std::move(error)});
}

void LinuxStreamConnection::fail(NetError error) {
    if (cancelled_ || state_.load() == ConnectionState::failed) return;
    handshakeDeadline_.cancel();
    // Must be set before deliverReceives: it lets waiting receives finish without their minimum
    // and stops readMore from asking for more. Those completions run before the handler hears of
    // the failure.
    readError_ = error;
    binding().onLoop([self = shared_from_this()] { self->closeSocketNow({}); });
    deliverReceives();
    setState(ConnectionState::failed, std::move(error));
}

void LinuxStreamConnection::cancel() {
    // Cancelled before its owner started it (a listener let it go to make room): the descriptor
    // goes now, and the owner learns of it as the first state after start.
    bool started = false;
    // Whether the connection has started is decided under the gate's lock. Either a binding exists
    // and doCancel is posted, or the flag is set for start to act on.
    gate_.withBinding([&](QueueBinding* binding) {
        started = binding != nullptr;
        if (!started) cancelBeforeStart_ = true;
    });
    if (!started) {
        int fd = -1;
        {
            std::lock_guard lock(acceptedMutex_);
            std::swap(fd, acceptedFd_);
        }
        if (fd >= 0) ::close(fd);
        return;
    }
    gate_.post([self = shared_from_this()]() { self->doCancel(); });
}

void LinuxStreamConnection::doCancel() {
    if (cancelled_) return;
    // Set first, so loop callbacks still under way drop their results while the rest is torn down.
    cancelled_ = true;
    handshakeDeadline_.cancel();
    // An accepted descriptor the loop has not taken yet is closed here; the loop will not take
    // it any more.
    {
        int fd = -1;
        {
            std::lock_guard lock(acceptedMutex_);
            std::swap(fd, acceptedFd_);
        }
        if (fd >= 0) ::close(fd);
    }
    Bytes farewell;
    // With a write in flight the farewell is left out, since its bytes could land in the middle of
    // a half-sent record.
    if (session_ && state_.load() == ConnectionState::ready && !writing_) {
        // A best-effort close_notify so the peer sees an orderly end, without waiting for it.
        std::lock_guard lock(session_->mutex);
        session_->engine->shutdown();
        farewell = session_->engine->takeOutput();
    }
    if (gate_.binding() != nullptr) {
        binding().onLoop([self = shared_from_this(), farewell = std::move(farewell)]() mutable {
            self->closeSocketNow(std::move(farewell));
        });
    }
    for (auto& write : writes_) {
        if (write.completion) write.completion(posixError(ECANCELED));
    }
    writes_.clear();
    for (auto& write : beforeReady_) {
        if (write.completion) write.completion(posixError(ECANCELED));
    }
    beforeReady_.clear();
    // Moved out first, so the completions run over a list that nothing else can change. The
    // cancelled state is reported last, after all pending work has been answered.
    auto receives = std::move(receives_);
    receives_.clear();
    for (auto& receive : receives) receive.completion(std::nullopt, false, posixError(ECANCELED));
    setState(ConnectionState::cancelled);
}

void LinuxStreamConnection::closeSocketNow(Bytes farewell) {
    // May be asked for twice, by fail and then by doCancel; the second call finds the socket
    // closed and returns.
    if (!socket_ || !socket_->is_open()) return;
    if (!farewell.empty()) {
        // A full socket buffer drops the farewell rather than blocking the loop, and MSG_NOSIGNAL
        // keeps a vanished peer from raising SIGPIPE.
        [[maybe_unused]] auto sent = ::send(socket_->native_handle(), farewell.data(),
                                            farewell.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    asio::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
}

// Returns a copy under the lock, because the loop fills in the interface name once the socket is
// connected.
Endpoint LinuxStreamConnection::remoteEndpoint() const {
    std::lock_guard lock(endpointMutex_);
    return remote_;
}

std::shared_ptr<const TLSMetadata> LinuxStreamConnection::tlsMetadata() const {
    return SessionMetadata::of(state_.load(), session_);
}

}  // namespace duvela::platform::linuxnet
