/*
 * Replaces sockets with objects that exchange bytes inside the process. MemoryNetwork::dial finds
 * the listener by transport and port, builds two MemoryConnections around one MemoryPair, decides
 * the TLS outcome by comparing keys and passes side 1 to the listener. Once both ends have
 * started, or the script settles the handshake by hand, MemoryPair::finish tells each end the
 * result on its own queue. Data goes from transmit through the peer's run to arrive and
 * deliverReceives. A connection's handlers and buffers are touched only in work passed to run,
 * while the mutexes cover what other threads read or write directly.
 */
#include "Platform/Net/MemoryNet.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Platform/Net/Crypto.h"

namespace duvela::platform {

namespace {

NetError posix(int code) {
    return NetError{NetError::Kind::posix, code, std::strerror(code)};
}

NetError tls(int code, const char* text) {
    return NetError{NetError::Kind::tls, code, text};
}

// A negotiated in-memory session: what both ends of one connection report.
class MemorySession final : public TLSMetadata {
  public:
    // The secret is random for each session. Both ends get the same session object through the
    // pair, so their exported keys match each other and differ from those of other connections.
    MemorySession(std::uint16_t suite, bool exportFails)
        : suite_(suite), secret_(crypto::randomBytes(32)), exportFails_(exportFails) {}

    std::uint16_t negotiatedCipherSuite() const override { return suite_; }

    std::optional<Bytes> exportKeyingMaterial(std::string_view label,
                                              std::size_t length) const override {
        if (exportFails_) return std::nullopt;
        Bytes out;
        // Appends HMAC-SHA256(secret, label + block number) until there is enough, then trims. For
        // a length of 60, blocks 1 and 2 give 64 bytes and the last 4 are cut off.
        for (std::uint8_t block = 1; out.size() < length; ++block) {
            Bytes message(label.begin(), label.end());
            message.push_back(block);
            Bytes part = crypto::hmacSHA256(secret_, message);
            out.insert(out.end(), part.begin(), part.end());
        }
        out.resize(length);
        return out;
    }

  private:
    std::uint16_t suite_;
    Bytes secret_;
    bool exportFails_;
};

// Posts to a queue held weakly; work already on the queue reaches it through its raw pointer, so
// the queue's own thread never holds the last reference to it.
void postTo(const std::weak_ptr<Queue>& weak, Queue* raw, std::function<void()> work) {
    // A queue that is running this very code must be alive, so its raw pointer can be used without
    // taking a reference. From elsewhere the weak pointer decides, and work for a queue that is
    // gone is dropped without running.
    if (raw != nullptr && Queue::current() == raw) {
        raw->post(std::move(work));
    } else if (auto queue = weak.lock()) {
        queue->post(std::move(work));
    }
}

}  // namespace

// The state both ends of one connection share: the handshake's script and its outcome.
struct MemoryPair {
    // Guards ends, started, settled, metadata and errors once the ends are in use. Index 0 is the
    // dialing end in each array, index 1 the accepted one.
    std::mutex mutex;
    // Weak because each connection owns the pair; strong references here would form a cycle and
    // neither end would be destroyed.
    std::weak_ptr<MemoryConnection> ends[2];
    // Kept here as well as in the connections, so peerState can still answer after the other end
    // was destroyed.
    std::atomic<ConnectionState> states[2] = {ConnectionState::setup, ConnectionState::setup};
    bool started[2] = {false, false};
    MemoryDial::Handshake handshake = MemoryDial::Handshake::complete;
    // Set once, by whoever decides first; later attempts to complete or fail the handshake do
    // nothing.
    bool settled = false;
    std::shared_ptr<const TLSMetadata> metadata;
    // Set when negotiation (or the script) fails: the error each end reports.
    std::optional<NetError> errors[2];

    // Called on an end's queue as the last step of its start. The handshake settles when the
    // second end arrives. A manual handshake keeps waiting for complete, unless an error was
    // already decided, for example by mismatched keys.
    void endStarted(int side) {
        bool settle = false;
        {
            std::lock_guard lock(mutex);
            started[side] = true;
            if (!settled && started[0] && started[1] &&
                (handshake != MemoryDial::Handshake::manual || errors[0])) {
                settled = true;
                settle = true;
            }
            // A dial nobody answers fails as soon as the dialer starts.
            if (!settled && side == 0 && ends[1].expired() && errors[0]) {
                settled = true;
                settle = true;
            }
        }
        // Runs after unlocking because finish takes the same mutex itself.
        if (settle) finish();
    }

    void complete(std::optional<NetError> error) {
        {
            std::lock_guard lock(mutex);
            if (settled) return;
            settled = true;
            // Success does not erase errors set earlier: when dial found a wrong key, completing
            // by hand still makes finish report that failure.
            if (error) errors[0] = errors[1] = error;
        }
        finish();
    }

    void finish() {
        for (int side = 0; side < 2; ++side) {
            // An end that was destroyed is skipped and the other still gets its result. An end not
            // yet started parks the result in run until its start.
            auto end = ends[side].lock();
            if (!end) continue;
            std::optional<NetError> error;
            std::shared_ptr<const TLSMetadata> session;
            {
                std::lock_guard lock(mutex);
                error = errors[side];
                session = metadata;
            }
            if (error) {
                end->run([end, error = *error] { end->failed(error); });
            } else {
                end->run([end, session] { end->becameReady(session); });
            }
        }
    }
};

// MARK: - MemoryConnection

MemoryConnection::MemoryConnection(std::shared_ptr<MemoryPair> pair, int side, Transport transport,
                                   Endpoint remote, std::size_t maximumDatagramSize)
    : pair_(std::move(pair)),
      side_(side),
      transport_(transport),
      remote_(std::move(remote)),
      maximumDatagramSize_(maximumDatagramSize) {}

MemoryConnection::~MemoryConnection() = default;

void MemoryConnection::run(std::function<void()> work) {
    std::weak_ptr<Queue> queue;
    Queue* raw = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Before start there is no queue, so work is parked in order and start runs it first. This
        // is why send, receive, cancel and setting a handler may all come before start.
        if (queueRaw_ == nullptr) {
            beforeStart_.push_back(std::move(work));
            return;
        }
        queue = queue_;
        raw = queueRaw_;
    }
    postTo(queue, raw, std::move(work));
}

void MemoryConnection::setStateHandler(StateHandler handler) {
    run([self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->stateHandler_ = std::move(handler);
    });
}

void MemoryConnection::start(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    std::vector<std::function<void()>> early;
    {
        std::lock_guard lock(mutex_);
        // The raw pointer doubles as the mark of having started, so a second start is ignored even
        // if the first queue has since gone.
        if (queueRaw_ != nullptr) return;
        queue_ = queue;
        queueRaw_ = queue.get();
        early.swap(beforeStart_);
    }
    queue->post([self = shared_from_this(), early = std::move(early)] {
        for (const auto& work : early) work();
        // Parked work may have moved the state already, for example a cancel or a handshake
        // completed by hand; preparing must not overwrite that.
        if (self->state_.load() == ConnectionState::setup) {
            self->setState(ConnectionState::preparing);
        }
        // Reported even when this end is already cancelled. Otherwise the other end would wait for
        // a handshake that could no longer settle.
        self->pair_->endStarted(self->side_);
    });
}

void MemoryConnection::setState(ConnectionState state, std::optional<NetError> error) {
    // Both copies are updated before the handler runs, so a handler that asks for the state sees
    // the new one.
    state_.store(state);
    pair_->states[side_].store(state);
    if (stateHandler_) stateHandler_(ConnectionStateChange{state, std::move(error)});
}

void MemoryConnection::becameReady(std::shared_ptr<const TLSMetadata> metadata) {
    ConnectionState current = state_.load();
    if (current == ConnectionState::cancelled || current == ConnectionState::failed) return;
    // The other end gave up before the handshake reached this one: it never completes here.
    if (auto other = peer()) {
        ConnectionState theirs = other->state();
        // A plain UDP end sends no notice when cancelled, so this check is how the other side
        // learns of a cancel made before the handshake finished.
        if (theirs == ConnectionState::cancelled || theirs == ConnectionState::failed) {
            failed(posix(ECONNRESET));
            return;
        }
    }
    {
        // Stored before the state becomes ready, so a handler that asks tlsMetadata on ready finds
        // the session. It stays null without TLS.
        std::lock_guard lock(mutex_);
        metadata_ = std::move(metadata);
    }
    setState(ConnectionState::ready);
    // Flushed only after the state is ready, since transmit would otherwise park the entries
    // again. Sends made by the ready handler go through run and so follow these older ones.
    auto waiting = std::move(beforeReady_);
    beforeReady_.clear();
    for (auto& [data, completion] : waiting) transmit(std::move(data), std::move(completion));
}

void MemoryConnection::failed(NetError error) {
    ConnectionState current = state_.load();
    if (current == ConnectionState::cancelled || current == ConnectionState::failed) return;
    // Set before deliverReceives, which uses it to finish every pending receive. Buffered data is
    // handed out first, and only receives left without data get the error. The state changes last,
    // after all pending completions have run.
    readError_ = error;
    deliverReceives();
    auto waiting = std::move(beforeReady_);
    beforeReady_.clear();
    for (auto& entry : waiting) {
        if (entry.second) entry.second(error);
    }
    setState(ConnectionState::failed, error);
}

void MemoryConnection::arrive(Bytes data) {
    ConnectionState current = state_.load();
    if (current == ConnectionState::cancelled || current == ConnectionState::failed) return;
    // A stream joins everything into one run of bytes and forgets where sends ended; datagrams
    // stay separate. Data may come before this end is ready, because the other end can get there
    // first, and it is kept.
    if (transport_ == Transport::tcp) {
        streamBytes_.insert(streamBytes_.end(), data.begin(), data.end());
    } else {
        inbound_.push_back(std::move(data));
    }
    deliverReceives();
}

void MemoryConnection::peerEnded() {
    ConnectionState current = state_.load();
    if (current == ConnectionState::cancelled || current == ConnectionState::failed) return;
    // An end that closes during the handshake counts as a reset. After ready it is a normal end of
    // stream: buffered data can still be read and the state does not change.
    if (current != ConnectionState::ready) {
        failed(posix(ECONNRESET));
        return;
    }
    endOfStream_ = true;
    deliverReceives();
}

void MemoryConnection::deliverReceives() {
    while (!receives_.empty()) {
        PendingReceive& next = receives_.front();
        if (transport_ == Transport::tcp) {
            // With minimum 4 and maximum 10, 3 buffered bytes keep the receive waiting, while 12
            // deliver 10 and leave 2 for the next one. At the end of the stream or after an error,
            // the 3 bytes are delivered although they are below the minimum.
            bool enough = streamBytes_.size() >= next.minimum && !streamBytes_.empty();
            if (!enough && !endOfStream_ && !readError_) return;
            PendingReceive receive = std::move(next);
            receives_.erase(receives_.begin());
            std::optional<Bytes> data;
            if (!streamBytes_.empty()) {
                std::size_t take = std::min(receive.maximum, streamBytes_.size());
                data.emplace(streamBytes_.begin(), streamBytes_.begin() + take);
                streamBytes_.erase(streamBytes_.begin(), streamBytes_.begin() + take);
            }
            // Complete marks the last bytes of the stream. If 12 bytes remain at the end and the
            // maximum is 10, the first receive gets 10 with complete false, the next gets 2 with
            // complete true. A receive after that gets no data, complete true and no error.
            bool complete = endOfStream_ && streamBytes_.empty();
            receive.completion(std::move(data), complete, data ? std::nullopt : readError_);
            continue;
        }
        // Datagrams ignore minimum and maximum: each receive takes exactly one whole datagram, and
        // complete is true because the message is whole. Queued datagrams come out before the end
        // or the error.
        if (inbound_.empty() && !endOfStream_ && !readError_) return;
        PendingReceive receive = std::move(next);
        receives_.erase(receives_.begin());
        if (!inbound_.empty()) {
            Bytes datagram = std::move(inbound_.front());
            inbound_.erase(inbound_.begin());
            receive.completion(std::move(datagram), true, std::nullopt);
        } else {
            receive.completion(std::nullopt, endOfStream_, readError_);
        }
    }
}

void MemoryConnection::receive(std::size_t minimum, std::size_t maximum,
                               ReceiveCompletion completion) {
    run([self = shared_from_this(), minimum, maximum,
         completion = std::move(completion)]() mutable {
        // Only cancelled is answered here. On a failed connection the receive is queued, and
        // deliverReceives finishes it with leftover data or the stored error.
        if (self->state_.load() == ConnectionState::cancelled) {
            completion(std::nullopt, false, posix(ECANCELED));
            return;
        }
        // Raising both limits to at least 1 means a stream receive cannot finish with an empty
        // read.
        self->receives_.push_back({std::max<std::size_t>(1, minimum),
                                   std::max<std::size_t>(1, maximum), std::move(completion)});
        self->deliverReceives();
    });
}

void MemoryConnection::transmit(Bytes data, SendCompletion completion) {
    ConnectionState current = state_.load();
    if (current == ConnectionState::cancelled || current == ConnectionState::failed) {
        if (completion)
            completion(posix(current == ConnectionState::failed ? ENOTCONN : ECANCELED));
        return;
    }
    if (current != ConnectionState::ready) {
        // Accepted without a size check; the limit is applied when becameReady sends the entry
        // through here again.
        beforeReady_.emplace_back(std::move(data), std::move(completion));
        return;
    }
    // An oversized datagram is refused whole, and neither recorded in sent_ nor delivered.
    if (transport_ == Transport::udp && data.size() > maximumDatagramSize_) {
        if (completion) completion(posix(EMSGSIZE));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(data);
    }
    if (auto other = peer()) {
        other->run([other, data = std::move(data)]() mutable { other->arrive(std::move(data)); });
    }
    // Success means the data was passed on, not that it was read. It is reported even if the other
    // end no longer exists.
    if (completion) completion(std::nullopt);
}

void MemoryConnection::send(Bytes data, SendCompletion completion) {
    run([self = shared_from_this(), data = std::move(data),
         completion = std::move(completion)]() mutable {
        self->transmit(std::move(data), std::move(completion));
    });
}

void MemoryConnection::sendBatch(std::vector<Bytes> datagrams) {
    // The whole batch is one piece of work, so no other send gets between its datagrams. Without
    // completions, a refused datagram is dropped unreported and the rest still go out.
    run([self = shared_from_this(), datagrams = std::move(datagrams)]() mutable {
        for (auto& datagram : datagrams) self->transmit(std::move(datagram), nullptr);
    });
}

void MemoryConnection::cancel() {
    // On a connection that has not started, the cancel is parked and takes effect only once start
    // is called.
    run([self = shared_from_this()] {
        ConnectionState current = self->state_.load();
        if (current == ConnectionState::cancelled) return;
        // TCP tells its peer of a close, and so does UDP once it has a TLS session. Plain UDP has
        // no such message, so the peer hears nothing. A failed connection does not send a notice
        // either.
        bool tellPeer = current != ConnectionState::failed &&
                        (self->transport_ == Transport::tcp || self->metadata_ != nullptr);
        auto waiting = std::move(self->beforeReady_);
        self->beforeReady_.clear();
        for (auto& entry : waiting) {
            if (entry.second) entry.second(posix(ECANCELED));
        }
        auto receives = std::move(self->receives_);
        self->receives_.clear();
        // Stored ahead of the receive completions so they already see a cancelled connection;
        // setState then publishes it to the pair and calls the handler.
        self->state_.store(ConnectionState::cancelled);
        for (auto& receive : receives) receive.completion(std::nullopt, false, posix(ECANCELED));
        self->setState(ConnectionState::cancelled);
        if (tellPeer) {
            if (auto other = self->peer()) other->run([other] { other->peerEnded(); });
        }
    });
}

ConnectionState MemoryConnection::state() const {
    return state_.load();
}

Endpoint MemoryConnection::remoteEndpoint() const {
    return remote_;
}

std::shared_ptr<const TLSMetadata> MemoryConnection::tlsMetadata() const {
    // The session is visible only while ready, so it also disappears from view after a failure or
    // cancel.
    if (state_.load() != ConnectionState::ready) return nullptr;
    std::lock_guard lock(mutex_);
    return metadata_;
}

std::size_t MemoryConnection::maximumDatagramSize() const {
    // 0 means there is no datagram limit to give: the transport is a stream or the connection is
    // not ready.
    if (transport_ != Transport::udp || state_.load() != ConnectionState::ready) return 0;
    return maximumDatagramSize_;
}

std::shared_ptr<MemoryConnection> MemoryConnection::peer() const {
    std::lock_guard lock(pair_->mutex);
    // Null when the dial found no listener or the other end was destroyed, so callers must check.
    return pair_->ends[1 - side_].lock();
}

ConnectionState MemoryConnection::peerState() const {
    return pair_->states[1 - side_].load();
}

void MemoryConnection::completeHandshake() {
    // Settles a manual handshake for both ends at once, where fail affects this end alone and
    // tells the peer nothing.
    pair_->complete(std::nullopt);
}

void MemoryConnection::failHandshake(NetError error) {
    pair_->complete(std::move(error));
}

void MemoryConnection::fail(NetError error) {
    run([self = shared_from_this(), error = std::move(error)] { self->failed(error); });
}

void MemoryConnection::wait(NetError error) {
    run([self = shared_from_this(), error = std::move(error)] {
        ConnectionState current = self->state_.load();
        if (current == ConnectionState::cancelled || current == ConnectionState::failed) return;
        // Sends made while waiting are parked like those before ready, since transmit passes data
        // on only in the ready state.
        self->setState(ConnectionState::waiting, error);
    });
}

std::vector<Bytes> MemoryConnection::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// MARK: - MemoryListener

MemoryListener::MemoryListener(std::weak_ptr<MemoryNetwork> network, NetParameters parameters,
                               std::uint16_t requestedPort)
    : network_(std::move(network)),
      parameters_(std::move(parameters)),
      requestedPort_(requestedPort) {}

void MemoryListener::run(std::function<void()> work) {
    std::weak_ptr<Queue> queue;
    Queue* raw = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
        raw = queueRaw_;
    }
    // Unlike a connection, a listener does not park work: anything before start is dropped. A
    // cancel before start is therefore never reported.
    if (raw == nullptr) return;
    postTo(queue, raw, std::move(work));
}

void MemoryListener::setStateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void MemoryListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    newConnectionHandler_ = std::move(handler);
}

void MemoryListener::report(ListenerState state, std::optional<NetError> error) {
    StateHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied out and called without the lock, so the handler may call back into the listener,
        // for example to read port or cancel it.
        handler = stateHandler_;
    }
    if (handler) handler(ListenerStateChange{state, std::move(error)});
}

void MemoryListener::start(std::shared_ptr<Queue> queue) {
    if (!queue) return;
    {
        std::lock_guard lock(mutex_);
        if (queueRaw_ != nullptr) return;
        queue_ = queue;
        queueRaw_ = queue.get();
    }
    queue->post([self = shared_from_this()] {
        // start only posts the binding, so a cancel can come first; the port is then not taken.
        if (self->isCancelled()) return;
        auto network = self->network_.lock();
        std::optional<std::uint16_t> port;
        // A network that no longer exists leaves port empty as well and is reported like a port in
        // use.
        if (network) port = network->bind(self, self->requestedPort_);
        if (!port) {
            self->report(ListenerState::failed, posix(EADDRINUSE));
            return;
        }
        {
            // Set before ready is reported, so the state handler can read the port.
            std::lock_guard lock(self->mutex_);
            self->boundPort_ = port;
        }
        self->report(ListenerState::ready, std::nullopt);
    });
}

void MemoryListener::accept(std::shared_ptr<MemoryConnection> connection) {
    run([self = shared_from_this(), connection]() mutable {
        NewConnectionHandler handler;
        std::shared_ptr<Queue> queue;
        bool cancelled = false;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->newConnectionHandler_;
            queue = self->queue_.lock();
            cancelled = self->cancelled_;
        }
        if (handler && !cancelled) {
            handler(std::move(connection));
            return;
        }
        // The connection has no queue yet, so this cancel is parked, and the start below makes it
        // run. The dialer then fails with a reset instead of waiting for an end that never starts.
        connection->cancel();
        if (queue) connection->start(queue);
    });
}

void MemoryListener::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
    }
    // Called with the listener's mutex released. The network locks its own mutex first and then
    // asks listeners whether they are cancelled, so holding both here in the opposite order could
    // deadlock.
    if (auto network = network_.lock()) network->unbind(this);
    run([self = shared_from_this()] { self->report(ListenerState::cancelled, std::nullopt); });
}

std::optional<std::uint16_t> MemoryListener::port() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

void MemoryListener::fail(NetError error) {
    run([self = shared_from_this(), error = std::move(error)] {
        // Only reports the state: the listener stays bound and goes on accepting until it is
        // cancelled.
        self->report(ListenerState::failed, error);
    });
}

void MemoryListener::wait(NetError error) {
    run([self = shared_from_this(), error = std::move(error)] {
        self->report(ListenerState::waiting, error);
    });
}

bool MemoryListener::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// MARK: - MemoryNetwork

std::shared_ptr<MemoryNetwork> MemoryNetwork::make() {
    // The network must be owned by a shared_ptr, because its listeners and factories reach it
    // through weak_from_this.
    return std::shared_ptr<MemoryNetwork>(new MemoryNetwork());
}

std::expected<std::shared_ptr<Listener>, NetError> MemoryNetwork::makeListener(
    const NetParameters& parameters, std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        // A planned failure is used up by the first listener of its transport, before the
        // parameters are checked; the one after that is made normally.
        auto it = failNext_.find(parameters.transport);
        if (it != failNext_.end()) {
            NetError error = it->second;
            failNext_.erase(it);
            return std::unexpected(error);
        }
    }
    // dial takes the first key of a TLS listener without checking that there is one, and relies on
    // this refusal.
    if (parameters.tls && parameters.tls->preSharedKeys.empty()) {
        return std::unexpected(NetError{NetError::Kind::posix, EINVAL, "no pre-shared key"});
    }
    return std::make_shared<MemoryListener>(weak_from_this(), parameters, port);
}

std::expected<std::shared_ptr<Connection>, NetError> MemoryNetwork::makeConnection(
    const NetParameters& parameters, const Endpoint& remote) {
    MemoryDial options;
    {
        std::lock_guard lock(mutex_);
        options.from = defaultFrom_;
    }
    // Only the first key is offered, even if several are configured.
    if (parameters.tls && !parameters.tls->preSharedKeys.empty()) {
        options.key = parameters.tls->preSharedKeys.front();
    }
    // The port alone selects the listener; the host of the remote endpoint plays no part.
    return dial(parameters.transport, remote.port, std::move(options));
}

std::shared_ptr<MemoryConnection> MemoryNetwork::dial(Transport transport, std::uint16_t port,
                                                      MemoryDial options) {
    std::shared_ptr<MemoryListener> target = listener(transport, port);
    auto pair = std::make_shared<MemoryPair>();
    Endpoint from = options.from;
    {
        std::lock_guard lock(mutex_);
        // A source port of 0 asks for the next free-running client port, so successive dials look
        // like different peers.
        if (from.port == 0) from.port = nextClientPort_++;
    }
    Endpoint to{"192.168.1.10", port, from.interfaceName};
    auto client =
        std::make_shared<MemoryConnection>(pair, 0, transport, to, options.maximumDatagramSize);
    pair->ends[0] = client;
    pair->handshake = options.handshake;
    if (!target) {
        // The client is still returned. Its start finds no other end and an error in place, so the
        // refusal arrives as a failed state, as it would from a real network.
        pair->errors[0] = posix(ECONNREFUSED);
        return client;
    }
    auto server =
        std::make_shared<MemoryConnection>(pair, 1, transport, from, options.maximumDatagramSize);
    pair->ends[1] = server;

    const auto& tlsOptions = target->parameters().tls;
    // A scripted failure comes before the key comparison and gives both ends the same error.
    if (options.handshake == MemoryDial::Handshake::fail) {
        pair->errors[0] = pair->errors[1] = options.failure;
    } else if (tlsOptions) {
        // A dial that names no key offers the listener's own first key and so matches.
        PreSharedKey offered = options.key.value_or(tlsOptions->preSharedKeys.front());
        auto known =
            std::find_if(tlsOptions->preSharedKeys.begin(), tlsOptions->preSharedKeys.end(),
                         [&](const PreSharedKey& key) { return key.identity == offered.identity; });
        if (known == tlsOptions->preSharedKeys.end()) {
            pair->errors[0] = pair->errors[1] =
                tls(TLSStatus::unknownPSKIdentity, "unknown pre-shared key identity");
        } else if (known->key != offered.key) {
            // The two ends see a wrong key differently: the listener's side finds the bad record
            // itself, while the dialer learns of it from its peer.
            pair->errors[1] = tls(TLSStatus::badRecordMAC, "bad record MAC");
            pair->errors[0] = tls(TLSStatus::peerBadRecordMAC, "peer reported bad record MAC");
        } else if (!options.withoutMetadata) {
            // The suite is the one the dial asks for, else the listener's first, else 0. With
            // withoutMetadata set this is skipped, and the connection becomes ready without a
            // session.
            std::uint16_t suite = options.cipherSuite.value_or(
                tlsOptions->cipherSuites.empty() ? 0 : tlsOptions->cipherSuites.front());
            pair->metadata = std::make_shared<MemorySession>(suite, options.exportFails);
        }
    }
    // Comes last because the listener's queue may start the server end at once on another thread;
    // ends, errors and metadata must be in place by then.
    target->accept(server);
    return client;
}

ListenerFactory MemoryNetwork::listenerFactory() {
    // The factory holds the network weakly and does not keep it alive. Once the network is gone, a
    // call returns ENETDOWN.
    return [weak = weak_from_this()](
               const NetParameters& parameters,
               std::uint16_t port) -> std::expected<std::shared_ptr<Listener>, NetError> {
        auto network = weak.lock();
        if (!network) return std::unexpected(NetError{NetError::Kind::posix, ENETDOWN, "gone"});
        return network->makeListener(parameters, port);
    };
}

ConnectionFactory MemoryNetwork::connectionFactory() {
    return [weak = weak_from_this()](
               const NetParameters& parameters,
               const Endpoint& remote) -> std::expected<std::shared_ptr<Connection>, NetError> {
        auto network = weak.lock();
        if (!network) return std::unexpected(NetError{NetError::Kind::posix, ENETDOWN, "gone"});
        return network->makeConnection(parameters, remote);
    };
}

void MemoryNetwork::failNextListener(Transport transport, NetError error) {
    std::lock_guard lock(mutex_);
    // One planned failure is kept per transport; a second call before it is used replaces the
    // first.
    failNext_[transport] = std::move(error);
}

std::shared_ptr<MemoryListener> MemoryNetwork::listener(Transport transport,
                                                        std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find({transport, port});
    if (it == listeners_.end()) return nullptr;
    auto found = it->second.lock();
    // A cancelled listener can remain in the map briefly, until unbind removes it, and must not
    // receive new dials.
    if (!found || found->isCancelled()) return nullptr;
    return found;
}

void MemoryNetwork::setDefaultFrom(Endpoint from) {
    std::lock_guard lock(mutex_);
    defaultFrom_ = std::move(from);
}

std::optional<std::uint16_t> MemoryNetwork::bind(const std::shared_ptr<MemoryListener>& listener,
                                                 std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // The transport is part of the key, so TCP and UDP can use the same port number. An entry
    // whose listener is destroyed or cancelled counts as free and is overwritten below.
    auto taken = [&](std::uint16_t candidate) {
        auto it = listeners_.find({listener->parameters().transport, candidate});
        if (it == listeners_.end()) return false;
        auto other = it->second.lock();
        return other && !other->isCancelled();
    };
    if (port == 0) {
        // Port 0 walks a counter past ports in use. If the counter is at a taken port, that one is
        // skipped and the next free one returned.
        do {
            port = nextPort_++;
        } while (taken(port));
    } else if (taken(port)) {
        return std::nullopt;
    }
    listeners_[{listener->parameters().transport, port}] = listener;
    return port;
}

void MemoryNetwork::unbind(const MemoryListener* listener) {
    std::lock_guard lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        auto other = it->second.lock();
        // Matched by identity, not by port, so a listener that has since taken over the port keeps
        // its entry. Entries of destroyed listeners are swept out on the way.
        if (!other || other.get() == listener) {
            it = listeners_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace duvela::platform
