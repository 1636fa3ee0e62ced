/*
 * Runs the pairing exchange with phones that connect using the token. accept admits a connection
 * and starts two timers; once it is ready, one request is read and handed to onRequest, and reply
 * sends the grant or decline. A grant stays in delivering_ until it is sent or, for phones that
 * list the receipt feature, confirmed; then onGranted is called, while drop reports onUndelivered.
 * Connection state is handled on queue_, and late callbacks check connections_ or delivering_
 * before acting. stop and isBusy wait for the queue and must be called from outside it.
 */
#include "DuvelaMacCore/Trust/PairingServer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/PairingNames.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

constexpr std::size_t readMaximum = 65'536;
constexpr std::uint64_t busyLogIntervalNs = 60'000'000'000;
constexpr double declineCloseDelayS = 0.3;
constexpr double grantCloseDelayS = 0.5;
constexpr double receiptCloseDelayS = 0.3;
constexpr std::size_t clipLimit = 64;
constexpr int clientNameLimit = 32;

// Zero, negative and NaN seconds all give 0, since casting NaN or a value like -1 to an unsigned
// type is undefined; 0.5 gives 500,000,000.
std::uint64_t afterNs(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<std::uint64_t>(seconds * 1e9);
}

LocalNetwork::Endpoint peerEndpoint(const platform::Endpoint& endpoint) {
    if (endpoint.host.empty()) return LocalNetwork::Endpoint::other(endpoint.description());
    return LocalNetwork::Endpoint::fromHostText(endpoint.host, endpoint.port,
                                                endpoint.interfaceName);
}

}  // namespace

PairingServer::Reply PairingServer::Reply::from(std::optional<PairGrantMessage> message) {
    if (message) return grant(std::move(*message));
    return decline(std::string(PairDecline::other));
}

// The server must be held by a shared_ptr: timers and handlers reach it through weak_from_this,
// which is empty for an object not owned that way. A missing logger or subnet source is replaced
// here, so later code uses them without a null test.
std::shared_ptr<PairingServer> PairingServer::make(Options options,
                                                   std::shared_ptr<RunLogger> logger,
                                                   Environment environment) {
    if (!logger) logger = RunLogger::disabled("pairing");
    if (!environment.localSubnets)
        environment.localSubnets = [] { return LocalNetwork::subnets({}); };
    return std::shared_ptr<PairingServer>(
        new PairingServer(std::move(options), std::move(logger), std::move(environment)));
}

// The pending slots get at least one place in total and per host, even when the options hold 0 or
// less. accept tests the raw maxConnections, so with 0 a connection that gets that far is refused
// as busy.
PairingServer::PairingServer(Options options, std::shared_ptr<RunLogger> logger,
                             Environment environment)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      queue_(std::move(environment.queue)),
      makeListener_(std::move(environment.makeListener)),
      localSubnets_(std::move(environment.localSubnets)),
      pendingSlots_(std::max(1, options_.maxConnections), std::max(1, options_.maxPerHost)) {}

PairingServer::~PairingServer() {
    // Released without stop: the sockets must not outlive the server.
    if (listener_) listener_->cancel();
    for (auto& [identity, connection] : connections_) connection->cancel();
}

// Runs body on the queue and blocks until it has finished, which is why callers can capture their
// locals by reference. On the queue itself the wait would never end, as the posted task could not
// run, so the process is aborted with a message instead.
void PairingServer::onQueueAndWait(const char* what, const std::function<void()>& body) const {
    if (queue_->isCurrent()) {
        std::fprintf(stderr, "PairingServer::%s called on its own queue\n", what);
        std::abort();
    }
    std::promise<void> done;
    queue_->post([&] {
        body();
        done.set_value();
    });
    done.get_future().wait();
}

// Nothing cancels a task once it is posted, so each one must test the state when it fires. The
// weak pointer lets the server be destroyed meanwhile.
void PairingServer::after(double seconds, std::function<void(PairingServer&)> task) {
    queue_->postAfter(afterNs(seconds), [weak = weak_from_this(), task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

// Connections are keyed by address. Locking first keeps the object alive during the lookup, so the
// address cannot belong to a newer connection.
bool PairingServer::isCurrent(const WeakConnection& weak, ConnectionPtr& out) const {
    out = weak.lock();
    return out && connections_.contains(out.get());
}

std::expected<void, platform::NetError> PairingServer::start() {
    auto parameters = SecureTransport::pairingParameters(options_.token);
    parameters.allowLocalEndpointReuse = true;
    // The new listener is made before the old one is cancelled: when this fails, the old one stays
    // in place.
    auto made = makeListener_(parameters, options_.port);
    if (!made) return std::unexpected(made.error());
    auto listener = *made;
    std::weak_ptr<PairingServer> weakSelf = weak_from_this();
    std::weak_ptr<platform::Listener> weakListener = listener;
    listener->setStateHandler(
        [weakSelf, weakListener](const platform::ListenerStateChange& change) {
            auto self = weakSelf.lock();
            if (!self || !weakListener.lock()) return;
            self->listenerStateChanged(change);
        });
    listener->setNewConnectionHandler([weakSelf](ConnectionPtr connection) {
        if (auto self = weakSelf.lock()) self->accept(std::move(connection));
    });
    if (listener_) listener_->cancel();
    // Stored before start, since the ready case reads the port from listener_.
    listener_ = listener;
    listener->start(queue_);
    return {};
}

void PairingServer::listenerStateChanged(const platform::ListenerStateChange& change) {
    switch (change.state) {
        case platform::ListenerState::failed: {
            const std::string error = change.error ? change.error->description() : "failed";
            log("pairing_listener_failed", {{"error", error}});
            if (onFailed) onFailed(error);
            break;
        }
        case platform::ListenerState::ready: {
            const auto port = listener_ ? listener_->port() : std::nullopt;
            boundPort_.set(port);
            log("pairing_listening", {{"port", port ? JSONValue(*port) : JSONValue()}});
            if (port && onReady) onReady(*port);
            break;
        }
        default:
            break;
    }
}

void PairingServer::refuse(const ConnectionPtr& connection) {
    connection->start(queue_);
    connection->cancel();
}

void PairingServer::accept(ConnectionPtr connection) {
    const auto remote = peerEndpoint(connection->remoteEndpoint());
    // Tested before a slot is taken, so a peer from outside the local network cannot push out a
    // waiting phone. localSubnets_ is asked anew for each connection tested, not once at start.
    if (options_.localNetworkOnly && !LocalNetwork::isLocal(remote, localSubnets_())) {
        if (auto count = refusedLog_.allow(nowNs()))
            log("pairing_refused_not_local",
                {{"remote", connection->remoteEndpoint().description()}, {"count", *count}});
        refuse(connection);
        return;
    }
    const std::string peer = LocalNetwork::peerKey(remote);

    // Only ready connections count towards this limit; those still in the handshake are bounded by
    // pendingSlots_.
    if (static_cast<int>(ready_.size()) >= options_.maxConnections) {
        const std::uint64_t now = nowNs();
        // Logs the first refusal and then at most one per 60 s: of refusals at 0, 30 and 61 s, the
        // first and the last are logged.
        if (!lastBusyLogNs_ || now - *lastBusyLogNs_ > busyLogIntervalNs) {
            log("pairing_refused_busy",
                {{"remote", peer}, {"open", static_cast<std::int64_t>(connections_.size())}});
            lastBusyLogNs_ = now;
        }
        refuse(connection);
        return;
    }

    if (auto evicted = pendingSlots_.admit(connection.get(), peer)) {
        if (auto found = connections_.find(*evicted); found != connections_.end()) {
            if (auto count = evictedLog_.allow(nowNs()))
                log("pairing_pending_evicted",
                    {{"remote", peer},
                     {"open", static_cast<std::int64_t>(pendingSlots_.count())},
                     {"count", *count}});
            // A copy of the pointer: drop erases the map entry, and a reference into the map would
            // dangle before cancel is called.
            drop(ConnectionPtr(found->second));
        }
    }
    connections_[connection.get()] = connection;

    std::weak_ptr<PairingServer> weakSelf = weak_from_this();
    WeakConnection weakConnection = connection;
    connection->setStateHandler(
        [weakSelf, weakConnection](const platform::ConnectionStateChange& change) {
            auto self = weakSelf.lock();
            auto connection = weakConnection.lock();
            if (self && connection) self->connectionStateChanged(connection, change);
        });
    connection->start(queue_);

    auto timer = [weakConnection](void (PairingServer::*handler)(const ConnectionPtr&)) {
        return [weakConnection, handler](PairingServer& self) {
            if (auto connection = weakConnection.lock()) (self.*handler)(connection);
        };
    };
    // Both timers start now, so requestTimeoutS also covers the handshake and the wait for the
    // owner's answer. With a limit of 60 s and a handshake of 5 s, 55 s are left for the rest.
    after(options_.handshakeTimeoutS, timer(&PairingServer::handshakeTimedOut));
    after(options_.requestTimeoutS, timer(&PairingServer::requestTimedOut));
}

void PairingServer::connectionStateChanged(const ConnectionPtr& connection,
                                           const platform::ConnectionStateChange& change) {
    const Identity identity = connection.get();
    switch (change.state) {
        // Waiting counts as failed: the connection is dropped rather than given time to recover.
        case platform::ConnectionState::waiting:
        case platform::ConnectionState::failed:
            if (auto count = failedLog_.allow(nowNs()))
                log("pairing_connection_failed",
                    {{"error", change.error ? change.error->description() : "unknown"},
                     {"count", *count}});
            drop(connection);
            break;
        case platform::ConnectionState::ready: {
            // drop may have run while this change was queued. Without the test, ready_ would gain
            // a stale entry that takes a place under maxConnections.
            if (!connections_.contains(identity)) break;
            ready_.insert(identity);
            pendingSlots_.remove(identity);
            if (SecureTransport::negotiatedCipherSuite(*connection) !=
                SecureTransport::pskCipherSuite) {
                log("pairing_not_psk");
                drop(connection);
                break;
            }
            readRequest(connection, ControlStreamDecoder());
            break;
        }
        case platform::ConnectionState::cancelled:
            ready_.erase(identity);
            pendingSlots_.remove(identity);
            connections_.erase(identity);
            break;
        default:
            break;
    }
}

void PairingServer::handshakeTimedOut(const ConnectionPtr& connection) {
    if (!connections_.contains(connection.get()) || ready_.contains(connection.get())) return;
    if (auto count = timeoutLog_.allow(nowNs()))
        log("pairing_handshake_timeout", {{"count", *count}});
    drop(connection);
}

void PairingServer::requestTimedOut(const ConnectionPtr& connection) {
    // Once a grant is in delivering_, the send result or the receipt timer decides. A phone still
    // waiting for the owner's answer is dropped here, and reply later finds it gone.
    if (!connections_.contains(connection.get()) || delivering_.contains(connection.get())) return;
    log("pairing_request_timeout");
    drop(connection);
}

// Takes the connection out of the server's state before cancelling it, so a cancel that reports
// back finds nothing left to do. If a grant was on its way, its device is reported as undelivered
// and a single-use server may grant again. The entry in delivering_ is erased before the report,
// so a second call for the same connection does not report it twice.
void PairingServer::drop(const ConnectionPtr& connection) {
    const Identity identity = connection.get();
    ready_.erase(identity);
    pendingSlots_.remove(identity);
    connections_.erase(identity);
    connection->cancel();
    auto delivering = delivering_.find(identity);
    if (delivering == delivering_.end()) return;
    const std::string deviceID = delivering->second;
    delivering_.erase(delivering);
    if (options_.singleUse) granted_ = false;
    if (onUndelivered) onUndelivered(deviceID);
}

// Leaves the peer time to read the last frame before the close. The connection may be gone when
// the timer fires, hence isCurrent.
void PairingServer::dropLater(const ConnectionPtr& connection, double seconds) {
    after(seconds, [weakConnection = WeakConnection(connection)](PairingServer& self) {
        ConnectionPtr connection;
        if (self.isCurrent(weakConnection, connection)) self.drop(connection);
    });
}

// Grants under way are only gathered on the queue and are reported after the wait, on the caller's
// thread. An answer to onRequest that comes later no longer finds its connection, and reply then
// reports a grant as undelivered.
void PairingServer::stop() {
    std::vector<std::string> undelivered;
    onQueueAndWait("stop", [&] {
        if (listener_) listener_->cancel();
        listener_.reset();
        // Moved out first, so that a cancel leading to an erase in connections_ cannot disturb
        // this loop.
        auto connections = std::move(connections_);
        connections_.clear();
        for (auto& [identity, connection] : connections) connection->cancel();
        pendingSlots_ = PendingSlots<Identity>(std::max(1, options_.maxConnections),
                                               std::max(1, options_.maxPerHost));
        ready_.clear();
        boundPort_.set(std::nullopt);
        for (auto& [identity, deviceID] : delivering_) undelivered.push_back(deviceID);
        delivering_.clear();
    });
    if (onUndelivered)
        for (const auto& deviceID : undelivered) onUndelivered(deviceID);
    log("pairing_stopped");
}

bool PairingServer::isBusy() const {
    bool busy = false;
    onQueueAndWait("isBusy", [&] { busy = !ready_.empty() || inFlight_ || !delivering_.empty(); });
    return busy;
}

// Request, grant and receipt.

void PairingServer::readRequest(const ConnectionPtr& connection, ControlStreamDecoder decoder) {
    // The decoder travels from read to read inside the handler, since a frame can arrive in
    // pieces: its first part stays there until the rest comes.
    connection->receive(
        1, readMaximum,
        [weakSelf = weak_from_this(), weakConnection = WeakConnection(connection),
         decoder = std::move(decoder)](std::optional<Bytes> data, bool complete,
                                       std::optional<platform::NetError> error) mutable {
            auto self = weakSelf.lock();
            ConnectionPtr connection;
            if (!self || !self->isCurrent(weakConnection, connection)) return;
            self->receiveRequest(connection, std::move(decoder), std::move(data), complete,
                                 std::move(error));
        });
}

void PairingServer::receiveRequest(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                                   std::optional<Bytes> data, bool complete,
                                   std::optional<platform::NetError> error) {
    // Data is looked at before `complete` and `error`, because the last bytes can arrive together
    // with the end of the stream.
    if (data && !data->empty()) {
        auto output = decoder.feed(*data);
        if (output.fatal) {
            drop(connection);
            return;
        }
        if (!output.messages.empty()) {
            // Anything after the request in this read is not read: the phone waits for an answer.
            handleMessage(connection, output.messages.front());
            return;
        }
    }
    if (!complete && !error) {
        readRequest(connection, std::move(decoder));
        return;
    }
    drop(connection);
}

void PairingServer::handleMessage(const ConnectionPtr& connection, const ControlMessage& message) {
    if (message.kind() != ControlMessage::Kind::pairRequest || !onRequest) {
        log("pairing_unexpected_message");
        drop(connection);
        return;
    }
    if (options_.singleUse) {
        // One phone at a time: while A waits for an answer, B is told the ticket is used. If A is
        // declined, reply clears inFlight_ and a later request is taken; if A is granted, granted_
        // keeps the ticket closed unless the delivery fails.
        if (granted_ || inFlight_) {
            log("pairing_ticket_used");
            sendDecline(connection, std::string(PairDecline::ticketUsed));
            return;
        }
        inFlight_ = true;
    }
    // The phone's name becomes a paired device's name and is shown: it is made one short line
    // here, so that no owner ever holds the raw text.
    PairRequestMessage request = message.payload<PairRequestMessage>();
    request.clientName = DisplayText::clean(request.clientName, clientNameLimit, "iPhone");
    const std::string host =
        LocalNetwork::hostKey(peerEndpoint(connection->remoteEndpoint())).value_or("-");
    log("pairing_request", {{"client", LogText::clip(request.clientName, clipLimit)},
                            {"device_model", LogText::clip(request.deviceModel, clipLimit)},
                            {"remote", host}});
    const bool receipt = ProtocolFeature::listed(request.features, ProtocolFeature::pairReceipt);

    // Copies of the callback share this flag, so just the first answer counts. It is atomic so
    // that answers may come from different threads; the work itself is posted to the queue.
    auto called = std::make_shared<std::atomic<bool>>(false);
    ReplyCallback replyCallback = [self = shared_from_this(), connection, receipt,
                                   called](Reply answer) {
        if (called->exchange(true)) return;
        self->queue_->post([self, connection, receipt, answer = std::move(answer)]() mutable {
            self->reply(connection, std::move(answer), receipt);
        });
    };
    onRequest(Request{std::move(request), host, SecureTransport::channelBinding(*connection)},
              std::move(replyCallback));
}

void PairingServer::reply(const ConnectionPtr& connection, Reply answer, bool receipt) {
    // Cleared before the test below, or a phone that left while waiting would keep a single-use
    // server closed to the next one.
    inFlight_ = false;
    const bool isGrant = answer.kind == Reply::Kind::grant && answer.grantMessage;
    if (!connections_.contains(connection.get())) {
        if (isGrant && onUndelivered) onUndelivered(answer.grantMessage->deviceID);
        return;
    }
    if (!isGrant) {
        const std::string reason =
            answer.kind == Reply::Kind::decline ? answer.reason : std::string(PairDecline::other);
        log("pairing_declined", {{"reason", reason}});
        sendDecline(connection, reason);
        return;
    }
    const std::string deviceID = answer.grantMessage->deviceID;
    auto frame = ControlFraming::encode(ControlMessage::pairGrant(std::move(*answer.grantMessage)));
    if (!frame) {
        log("pairing_declined", {{"reason", "encode"}});
        drop(connection);
        // delivering_ has no entry for this grant yet, so drop made no report and it is made here.
        if (onUndelivered) onUndelivered(deviceID);
        return;
    }
    if (options_.singleUse) granted_ = true;
    // Entered before send: grantSent ignores a connection that is not in delivering_, and drop
    // needs the id for its report.
    delivering_[connection.get()] = deviceID;
    connection->send(std::move(*frame),
                     [weakSelf = weak_from_this(), weakConnection = WeakConnection(connection),
                      deviceID, receipt](std::optional<platform::NetError> error) {
                         auto self = weakSelf.lock();
                         auto connection = weakConnection.lock();
                         if (!self || !connection) return;
                         self->grantSent(connection, deviceID, receipt, std::move(error));
                     });
}

void PairingServer::sendDecline(const ConnectionPtr& connection, const std::string& reason) {
    auto frame = ControlFraming::encode(ControlMessage::pairDeclined(reason));
    if (!frame) {
        drop(connection);
        return;
    }
    // The close waits for the send to end and then declineCloseDelayS more; a send error takes the
    // same path.
    connection->send(std::move(*frame),
                     [weakSelf = weak_from_this(), weakConnection = WeakConnection(connection)](
                         std::optional<platform::NetError>) {
                         auto self = weakSelf.lock();
                         auto connection = weakConnection.lock();
                         if (self && connection) self->dropLater(connection, declineCloseDelayS);
                     });
}

// For a phone that sends no receipt, a finished send completes the pairing. For the others the
// entry in delivering_ stays, so a connection lost before the receipt still counts as undelivered.
void PairingServer::grantSent(const ConnectionPtr& connection, const std::string& deviceID,
                              bool receipt, std::optional<platform::NetError> error) {
    if (!delivering_.contains(connection.get())) return;
    if (error) {
        log("pairing_grant_send_failed", {{"error", error->description()}});
        drop(connection);
        return;
    }
    if (receipt) {
        log("pairing_grant_sent", {{"device", deviceID}});
        readReceipt(connection, ControlStreamDecoder(), deviceID);
        after(options_.receiptTimeoutS,
              [weakConnection = WeakConnection(connection)](PairingServer& self) {
                  if (auto connection = weakConnection.lock()) self.receiptTimedOut(connection);
              });
        return;
    }
    // Erased first, so that the later drop does not report a delivered grant as undelivered.
    delivering_.erase(connection.get());
    log("pairing_granted", {{"device", deviceID}});
    dropLater(connection, grantCloseDelayS);
    if (onGranted) onGranted(deviceID);
}

void PairingServer::readReceipt(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                                std::string deviceID) {
    connection->receive(1, readMaximum,
                        [weakSelf = weak_from_this(), weakConnection = WeakConnection(connection),
                         decoder = std::move(decoder), deviceID = std::move(deviceID)](
                            std::optional<Bytes> data, bool complete,
                            std::optional<platform::NetError> error) mutable {
                            auto self = weakSelf.lock();
                            ConnectionPtr connection;
                            if (!self || !self->isCurrent(weakConnection, connection)) return;
                            self->checkReceipt(connection, std::move(decoder), deviceID,
                                               std::move(data), complete, std::move(error));
                        });
}

// Accepts only a pairReceived that comes first and names the granted device. In contrast to
// receiveRequest, a complete message counts even if the same read also turned out fatal, and a
// skipped message ends the wait. The failures go through drop, which reports the device as
// undelivered and lets a single-use server grant again.
void PairingServer::checkReceipt(const ConnectionPtr& connection, ControlStreamDecoder decoder,
                                 const std::string& deviceID, std::optional<Bytes> data,
                                 bool complete, std::optional<platform::NetError> error) {
    if (!delivering_.contains(connection.get())) return;
    if (data && !data->empty()) {
        auto output = decoder.feed(*data);
        if (!output.messages.empty()) {
            const ControlMessage& first = output.messages.front();
            if (first.kind() == ControlMessage::Kind::pairReceived && first.text() == deviceID) {
                delivering_.erase(connection.get());
                log("pairing_granted", {{"device", deviceID}, {"receipt", true}});
                dropLater(connection, receiptCloseDelayS);
                if (onGranted) onGranted(deviceID);
            } else {
                log("pairing_receipt_unexpected");
                drop(connection);
            }
            return;
        }
        if (output.fatal || !output.skipped.empty()) {
            drop(connection);
            return;
        }
    }
    if (complete || error) {
        log("pairing_receipt_missing", {{"device", deviceID}});
        drop(connection);
        return;
    }
    readReceipt(connection, std::move(decoder), deviceID);
}

void PairingServer::receiptTimedOut(const ConnectionPtr& connection) {
    // A receipt that came in time has removed the entry, and this timer then does nothing.
    if (!delivering_.contains(connection.get())) return;
    log("pairing_receipt_timeout", {{"device", delivering_[connection.get()]}});
    drop(connection);
}

}  // namespace duvela
