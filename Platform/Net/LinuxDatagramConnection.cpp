/*
 * Carries one UDP flow, plain or under DTLS, either accepted by a listener or dialed from here.
 * Arriving datagrams go to the owner's queue, pass through the TLS engine if there is a session,
 * and are then matched with waiting receives. Sends made before the ready state are kept and
 * flushed when it is reached; later ones go out directly on the caller's thread. The engine is
 * used under the session's mutex, and its output is transmitted after that lock is released.
 * Handlers, receives and timers belong to the owner's queue, while opening, waiting on and closing
 * a dialed socket belong to the loop.
 */
#include "Platform/Net/LinuxDatagramConnection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "Platform/Net/LinuxUDPListener.h"

namespace duvela::platform::linuxnet {

namespace {

// Datagrams waiting for a reader; beyond this the newest are dropped, as a full socket would.
constexpr std::size_t maxQueuedDatagrams = 1024;
// Datagrams that arrive before the owner starts the flow (a DTLS flight is a few of them).
constexpr std::size_t maxEarlyDatagrams = 64;

}  // namespace

// The flow sends through the socket box passed in and does not read from it itself; its input
// comes through deliver. A null engine makes a plain flow, which is ready as soon as it starts.
std::shared_ptr<LinuxDatagramConnection> LinuxDatagramConnection::serverFlow(
    std::weak_ptr<LinuxUDPListener> listener, std::shared_ptr<UDPSocketBox> socket,
    SocketAddress peer, Endpoint remote, std::unique_ptr<TLSEngine> engine) {
    std::shared_ptr<LinuxDatagramConnection> flow(new LinuxDatagramConnection());
    flow->listener_ = std::move(listener);
    flow->socket_ = std::move(socket);
    flow->peer_ = peer;
    flow->remote_ = std::move(remote);
    if (engine) {
        flow->session_ = std::make_shared<SessionBox>();
        flow->session_->engine = std::move(engine);
    }
    return flow;
}

// Just stores the parameters; the socket is opened after start. A null `tls` makes a plain flow.
std::shared_ptr<LinuxDatagramConnection> LinuxDatagramConnection::dialing(
    Endpoint remote, std::shared_ptr<TLSContext> tls, ServiceClass serviceClass) {
    std::shared_ptr<LinuxDatagramConnection> flow(new LinuxDatagramConnection());
    flow->dial_ = true;
    flow->remote_ = std::move(remote);
    flow->tlsContext_ = std::move(tls);
    flow->serviceClass_ = serviceClass;
    return flow;
}

LinuxDatagramConnection::~LinuxDatagramConnection() {
    retransmitTimer_.cancel();
    handshakeDeadline_.cancel();
}

// Tells a probable key mismatch from a silent peer by how far the handshake got. The error code
// matters to armRetransmit, which compares it with badRecordMAC. Needs a session.
NetError LinuxDatagramConnection::handshakeTimedOut() const {
    bool afterKeyExchange = false;
    {
        std::lock_guard lock(session_->mutex);
        afterKeyExchange = session_->engine->pastKeyExchange();
    }
    if (afterKeyExchange) {
        return NetError{NetError::Kind::tls, TLSStatus::badRecordMAC,
                        "DTLS handshake timed out after the key exchange: probable key mismatch"};
    }
    return NetError{NetError::Kind::tls, TLSStatus::handshakeFailure, "DTLS handshake timed out"};
}

// Takes a datagram from the thread that read it. Before start it goes to the early inbox, under
// the gate's lock, so start cannot swap the inbox out between the check and the push.
void LinuxDatagramConnection::deliver(Bytes datagram) {
    bool kept = false;
    gate_.withBinding([&](QueueBinding* binding) {
        if (binding != nullptr) return;
        if (inboxBeforeStart_.size() < maxEarlyDatagrams) {
            inboxBeforeStart_.push_back(std::move(datagram));
        }
        // Set even when the inbox is full: a 65th early datagram is dropped here, because there is
        // no binding yet to post it to.
        kept = true;
    });
    if (kept) return;
    binding().postToOwner([self = shared_from_this(), datagram = std::move(datagram)]() mutable {
        self->handleDatagram(std::move(datagram));
    });
}

void LinuxDatagramConnection::setStateHandler(StateHandler handler) {
    gate_.post([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->stateHandler_ = std::move(handler);
    });
}

// Does nothing on a second call or a null queue. The posted task runs in a fixed order: early work
// first, so handlers are installed; then a cancel made before start; then begin, which sets up the
// state; and last the early datagrams, which need that state.
void LinuxDatagramConnection::start(std::shared_ptr<Queue> queue) {
    std::deque<Bytes> inbox;
    auto early = gate_.open(queue, [&] { inbox.swap(inboxBeforeStart_); });
    if (!early) return;
    queue->post(
        [self = shared_from_this(), early = std::move(*early), inbox = std::move(inbox)]() mutable {
            for (const auto& work : early) work();
            if (self->cancelBeforeStart_) {
                self->doCancel();
                return;
            }
            self->begin();
            for (auto& datagram : inbox) self->handleDatagram(std::move(datagram));
        });
}

void LinuxDatagramConnection::begin() {
    if (cancelled_) return;
    setState(ConnectionState::preparing);
    if (dial_) {
        binding().onLoop([self = shared_from_this()] { self->openDialingSocket(); });
        return;
    }
    if (!session_) {
        becameReady();
        return;
    }
    // The ClientHello that passed the cookie check is already inside the session.
    beginHandshake();
}

// Runs on the loop's thread. Results return to the owner's queue: `failed` hands over errors, and
// the last task installs the finished socket.
void LinuxDatagramConnection::openDialingSocket() {
    if (cancelled_) return;
    auto failed = [self = shared_from_this()](NetError error) {
        self->binding().onOwner([self, error = std::move(error)] { self->fail(error); });
    };
    Endpoint remote = remoteEndpoint();
    auto address = addressFromEndpoint(remote);
    if (!address) {
        failed(notAnIPAddress(remote.host));
        return;
    }
    auto box = std::make_shared<UDPSocketBox>(gate_.bindingPointer());
    int family = address->storage.ss_family;
    asio::error_code error;
    box->socket.open(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), error);
    if (error) {
        failed(posixError(error.value()));
        return;
    }
    box->family = family;
    int fd = box->socket.native_handle();
    closeOnExec(fd);
    if (serviceClass_ == ServiceClass::interactiveVideo) {
        // The DSCP sits in the upper six bits of the byte: AF41 is 34, and 34 << 2 is 136, or
        // 0x88, with the two ECN bits left at zero. The result of the call is ignored, so a
        // refused marking does not stop the connection.
        int tos = 0x88;  // DSCP AF41
        ::setsockopt(fd, family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP,
                     family == AF_INET6 ? IPV6_TCLASS : IP_TOS, &tos, sizeof tos);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address,
    // datagrams from other sources are filtered out, and ICMP errors show up on recv. It also
    // makes the kernel choose the local address from which the interface name is found below.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
        failed(posixError(errno));
        return;
    }
    box->fd.store(fd);
    {
        std::lock_guard lock(endpointMutex_);
        remote_.interfaceName = interfaceForLocalAddress(localAddress(fd));
    }
    binding().onOwner([self = shared_from_this(), box, peer = *address]() mutable {
        // A cancel that ran meanwhile found no socket_ to close, so the box is let go here instead
        // of being installed.
        if (self->cancelled_) return;
        self->peer_ = peer;
        self->socket_ = std::move(box);
        // Reading may begin before the session exists: whatever arrives is handled by a later task
        // of the owner's queue, after this one has set session_.
        self->binding().onLoop([self] { self->readMore(); });
        if (!self->tlsContext_) {
            self->becameReady();
            return;
        }
        auto session = SessionBox::open(self->tlsContext_);
        if (!session) {
            self->fail(session.error());
            return;
        }
        self->session_ = std::move(*session);
        self->beginHandshake();
    });
}

// Sends the session's first flight (or its answer to the one already fed) and arms the timer
// that resends it.
void LinuxDatagramConnection::beginHandshake() {
    std::vector<Bytes> records;
    std::vector<Bytes> output;
    TLSEngine::Progress progress;
    {
        std::lock_guard lock(session_->mutex);
        progress = session_->engine->advance(records);
        output = session_->engine->takeDatagrams();
    }
    // Sent before the error check, so that an alert the engine produced for a failed handshake
    // still goes out.
    transmit(output);
    if (progress.error) {
        fail(*progress.error);
        return;
    }
    // Limits the handshake as a whole, whereas the retransmit timer covers one flight at a time.
    // The weak pointer keeps a pending timer from holding the flow alive.
    handshakeDeadline_ = binding().afterOnOwner(handshakeLimitNs, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->cancelled_ || self->state_.load() != ConnectionState::preparing) return;
        self->fail(self->handshakeTimedOut());
    });
    armRetransmit();
}

// Waits once for the socket to become readable, drains it and arms itself again. The loop takes at
// most 256 datagrams per wakeup so that one busy flow cannot hold the thread: with 300 waiting, 44
// are left for the next wait, which completes at once.
void LinuxDatagramConnection::readMore() {
    if (cancelled_ || !socket_) return;
    socket_->socket.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
            auto scope = self->binding().loopScope();
            if (error || self->cancelled_) return;
            int fd = self->socket_->socket.native_handle();
            // Larger than the biggest UDP payload, so recv does not cut a datagram short.
            std::uint8_t buffer[65536];
            std::vector<Bytes> arrived;
            std::optional<NetError> failure;
            for (int i = 0; i < 256; ++i) {
                ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count < 0) {
                    int code = errno;
                    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) break;
                    // An ICMP refusal before the handshake means nobody listens there.
                    if (self->state_.load() != ConnectionState::ready) failure = posixError(code);
                    break;
                }
                // A count of 0 is an empty datagram, not an end of stream, and is passed on like
                // the others.
                arrived.emplace_back(buffer, buffer + count);
            }
            if (!arrived.empty() || failure) {
                self->binding().onOwner(
                    [self, arrived = std::move(arrived), failure = std::move(failure)]() mutable {
                        for (auto& datagram : arrived) {
                            self->handleDatagram(std::move(datagram));
                            if (self->cancelled_) return;
                        }
                        if (failure) self->fail(*failure);
                    });
            }
            // A failure ends the reading; errors on a ready flow are not recorded as failures, so
            // reading goes on.
            if (!failure) self->readMore();
        });
}

// Runs on the owner's queue. Plain datagrams are queued as they come. With a session, one datagram
// may advance the handshake, yield application records, or both, and any answer is sent before an
// error is acted on.
void LinuxDatagramConnection::handleDatagram(Bytes datagram) {
    if (cancelled_ || state_.load() == ConnectionState::failed) return;
    if (!session_) {
        if (datagrams_.size() < maxQueuedDatagrams) datagrams_.push_back(std::move(datagram));
        deliverReceives();
        return;
    }
    std::vector<Bytes> records;
    std::vector<Bytes> output;
    TLSEngine::Progress progress;
    {
        std::lock_guard lock(session_->mutex);
        session_->engine->feed(datagram);
        progress = session_->engine->advance(records);
        output = session_->engine->takeDatagrams();
    }
    transmit(output);
    if (progress.error) {
        fail(*progress.error);
        return;
    }
    if (progress.handshakeCompleted) {
        retransmitTimer_.cancel();
        handshakeDeadline_.cancel();
        // Ready is reported before the records are queued, so the owner sees the state change
        // ahead of data that came with the end of the handshake.
        becameReady();
        if (cancelled_) return;
    }
    for (auto& record : records) {
        if (datagrams_.size() < maxQueuedDatagrams) datagrams_.push_back(std::move(record));
    }
    if (progress.peerClosed) endOfStream_ = true;
    deliverReceives();
    // The engine may have moved to a new flight with another timeout, so the timer is set again
    // from its present value.
    if (!progress.handshakeCompleted) armRetransmit();
}

// Pairs the oldest receive with the oldest datagram. Queued datagrams go out before an end of
// stream or an error is reported; after that, all waiting receives complete without data.
void LinuxDatagramConnection::deliverReceives() {
    while (!receives_.empty() && (!datagrams_.empty() || endOfStream_ || readError_)) {
        ReceiveCompletion completion = std::move(receives_.front());
        receives_.pop_front();
        if (!datagrams_.empty()) {
            Bytes datagram = std::move(datagrams_.front());
            datagrams_.pop_front();
            completion(std::move(datagram), true, std::nullopt);
        } else {
            completion(std::nullopt, endOfStream_, readError_);
        }
    }
}

void LinuxDatagramConnection::armRetransmit() {
    if (!session_) return;
    std::optional<std::chrono::microseconds> due;
    {
        std::lock_guard lock(session_->mutex);
        due = session_->engine->retransmitTimeout();
    }
    if (!due) return;
    retransmitTimer_.cancel();
    // Converts microseconds to nanoseconds and treats an overdue timeout as due now: 1,000,000
    // becomes 1,000,000,000, and -5 becomes 0.
    auto delayNs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, due->count())) * 1000;
    retransmitTimer_ = binding().afterOnOwner(delayNs, [weak = weak_from_this()]() {
        auto self = weak.lock();
        if (!self || self->cancelled_) return;
        if (self->state_.load() != ConnectionState::preparing) return;
        std::optional<NetError> failure;
        std::vector<Bytes> output;
        {
            std::lock_guard lock(self->session_->mutex);
            failure = self->session_->engine->handleRetransmitTimeout();
            output = self->session_->engine->takeDatagrams();
        }
        self->transmit(output);
        if (failure) {
            // The retransmissions ran out: after the key exchange, the keys did not match.
            NetError timedOut = self->handshakeTimedOut();
            self->fail(timedOut.code == TLSStatus::badRecordMAC ? timedOut : *failure);
            return;
        }
        self->armRetransmit();
    });
}

void LinuxDatagramConnection::transmit(std::span<const Bytes> datagrams, int* lastErrno) {
    if (datagrams.empty() || !socket_) return;
    int fd = socket_->fd.load();
    if (fd < 0) return;
    // A dialed socket is connected and takes no address; a listener's socket serves many peers, so
    // the flow names its own.
    sendDatagrams(fd, dial_ ? nullptr : &peer_, datagrams, lastErrno);
}

std::optional<NetError> LinuxDatagramConnection::sendNow(std::span<const Bytes> datagrams) {
    std::optional<NetError> failure;
    if (!session_) {
        for (const Bytes& datagram : datagrams) {
            // The largest IPv4 UDP payload: 65535 minus 20 bytes of IP header and 8 of UDP header.
            // One oversized datagram rejects the whole batch before anything is sent.
            if (datagram.size() > 65507) return posixError(EMSGSIZE);
        }
        int code = 0;
        transmit(datagrams, &code);
        if (code != 0) failure = posixError(code);
        return failure;
    }
    // Reused by every batch this thread sends, so a batch allocates nothing in the steady state.
    thread_local TLSEngine::RecordBatch batch;
    {
        std::lock_guard lock(session_->mutex);
        failure = session_->engine->writeDatagrams(datagrams, batch);
    }
    int fd = socket_ ? socket_->fd.load() : -1;
    // Records already packed are sent even if the engine reported a failure, and that failure
    // takes precedence over a socket error.
    if (fd >= 0 && !batch.ends.empty()) {
        int code = 0;
        sendPackedSegmented(fd, dial_ ? nullptr : &peer_, batch.bytes.data(), batch.ends,
                            socket_->segmentation, &code);
        if (!failure && code != 0) failure = posixError(code);
    }
    return failure;
}

void LinuxDatagramConnection::send(Bytes data, SendCompletion completion) {
    if (state_.load() != ConnectionState::ready) {
        std::lock_guard lock(beforeReadyMutex_);
        // The state is checked again under the lock that becameReady holds while it publishes
        // ready and empties the list. Without this, a datagram could be added just after the flush
        // and stay there.
        if (state_.load() != ConnectionState::ready) {
            beforeReady_.emplace_back(std::move(data), std::move(completion));
            return;
        }
    }
    if (cancelled_) {
        if (completion) {
            gate_.post(
                [completion = std::move(completion)]() { completion(posixError(ECANCELED)); });
        }
        return;
    }
    std::optional<NetError> failure = sendNow(std::span(&data, 1));
    if (completion) {
        gate_.post([completion = std::move(completion), failure]() { completion(failure); });
    }
}

void LinuxDatagramConnection::sendBatch(std::vector<Bytes> datagrams) {
    sendBatchFrom(datagrams);
}

void LinuxDatagramConnection::sendBatchFrom(std::span<const Bytes> datagrams) {
    if (state_.load() != ConnectionState::ready) {
        std::lock_guard lock(beforeReadyMutex_);
        if (state_.load() != ConnectionState::ready) {
            // The span belongs to the caller, so datagrams kept for later are copied. There is no
            // completion, and send errors of a batch are not reported.
            for (const auto& datagram : datagrams) beforeReady_.emplace_back(datagram, nullptr);
            return;
        }
    }
    if (cancelled_) return;
    sendNow(datagrams);
}

// Publishes ready and takes the waiting sends under one lock, then reports the state, then sends
// them in order. setState stores the same value again and calls the handler outside the lock.
void LinuxDatagramConnection::becameReady() {
    std::vector<std::pair<Bytes, SendCompletion>> waiting;
    {
        std::lock_guard lock(beforeReadyMutex_);
        state_.store(ConnectionState::ready);
        waiting.swap(beforeReady_);
    }
    setState(ConnectionState::ready);
    for (auto& [data, completion] : waiting) {
        if (cancelled_) break;
        std::optional<NetError> failure = sendNow(std::span(&data, 1));
        if (completion) completion(failure);
    }
}

// The size limits are ignored: a receive completes with one whole datagram. Going through the gate
// makes it usable before start and puts the completion on the owner's queue.
void LinuxDatagramConnection::receive(std::size_t, std::size_t, ReceiveCompletion completion) {
    gate_.post([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->cancelled_) {
            completion(std::nullopt, false, posixError(ECANCELED));
            return;
        }
        self->receives_.push_back(std::move(completion));
        self->deliverReceives();
    });
}

void LinuxDatagramConnection::setState(ConnectionState state, std::optional<NetError> error) {
    state_.store(state);
    if (stateHandler_) stateHandler_(ConnectionStateChange{state, std::move(error)});
}

// The first failure wins, and a cancelled flow does not fail. readError_ is set before
// deliverReceives so that waiting receives complete with it; receives made later get it too, once
// the queued datagrams are used up.
void LinuxDatagramConnection::fail(NetError error) {
    if (cancelled_ || state_.load() == ConnectionState::failed) return;
    retransmitTimer_.cancel();
    handshakeDeadline_.cancel();
    readError_ = error;
    deliverReceives();
    setState(ConnectionState::failed, std::move(error));
}

// Before start there is no queue to report on, so this sets a flag that start acts on and takes
// the flow off its listener at once. After start the work is posted to the owner's queue.
void LinuxDatagramConnection::cancel() {
    // Cancelled before its owner started it: the owner learns of it as the first state.
    bool started = false;
    gate_.withBinding([&](QueueBinding* binding) {
        started = binding != nullptr;
        if (!started) cancelBeforeStart_ = true;
    });
    if (!started) {
        if (auto listener = listener_.lock()) listener->removeFlow(peer_.key(), this);
        return;
    }
    gate_.post([self = shared_from_this()]() { self->doCancel(); });
}

void LinuxDatagramConnection::doCancel() {
    // The exchange lets the teardown run once, however many cancels were posted.
    if (cancelled_.exchange(true)) return;
    retransmitTimer_.cancel();
    handshakeDeadline_.cancel();
    // The closing alert needs an established session, and it has to be sent before the socket is
    // closed below.
    if (session_ && state_.load() == ConnectionState::ready) {
        std::vector<Bytes> alert;
        {
            std::lock_guard lock(session_->mutex);
            session_->engine->shutdown();
            alert = session_->engine->takeDatagrams();
        }
        transmit(alert);
    }
    if (auto listener = listener_.lock()) listener->removeFlow(peer_.key(), this);
    // A dialed flow closes its own socket, on the loop, which ends the pending wait with an error;
    // an accepted flow leaves the shared socket open. The captured box keeps the socket alive
    // until the close has run.
    if (dial_ && socket_) {
        binding().onLoop([box = socket_] {
            asio::error_code ignored;
            box->socket.close(ignored);
        });
    }
    std::vector<std::pair<Bytes, SendCompletion>> waiting;
    {
        std::lock_guard lock(beforeReadyMutex_);
        waiting.swap(beforeReady_);
    }
    for (auto& entry : waiting) {
        if (entry.second) entry.second(posixError(ECANCELED));
    }
    auto receives = std::move(receives_);
    receives_.clear();
    for (auto& completion : receives) completion(std::nullopt, false, posixError(ECANCELED));
    // Reported last, after the kept sends and waiting receives have been completed with ECANCELED.
    setState(ConnectionState::cancelled);
}

Endpoint LinuxDatagramConnection::remoteEndpoint() const {
    std::lock_guard lock(endpointMutex_);
    return remote_;
}

std::shared_ptr<const TLSMetadata> LinuxDatagramConnection::tlsMetadata() const {
    return SessionMetadata::of(state_.load(), session_);
}

// Gives 0 until the flow is ready, so callers have to ask again after that. With a session the
// limit comes from the engine.
std::size_t LinuxDatagramConnection::maximumDatagramSize() const {
    if (state_.load() != ConnectionState::ready) return 0;
    if (!session_) {
        // UDP payload of a 1500-byte IPv6 packet.
        return dtlsLinkMTU;
    }
    std::lock_guard lock(session_->mutex);
    return session_->engine->maxDatagramSize();
}

}  // namespace duvela::platform::linuxnet
