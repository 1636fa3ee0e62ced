// StreamServer: admission of control connections (local network, blocked hosts, pending slots
// and the handshake deadline, the cipher check, the busy rules and the busy probe) and the one
// routine that ends the current receiver.
#include <fmt/format.h>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

constexpr std::uint64_t minuteNs = 60'000'000'000;
constexpr std::uint64_t handshakeLimitNs = 5'000'000'000;
constexpr std::uint64_t busyProbeLimitNs = 5'000'000'000;
constexpr double busySeconds = 3.0;
// The failure table keeps only hosts of the current minute above this many...
constexpr std::size_t failureTablePrune = 64;
// ...and never more than this many, however many addresses a flood comes from.
constexpr std::size_t failureTableCap = 256;

LocalNetwork::Endpoint localEndpoint(const platform::Endpoint& endpoint) {
    return LocalNetwork::Endpoint::fromHostText(endpoint.host, endpoint.port,
                                                endpoint.interfaceName);
}

JSONValue cipherText(const platform::Connection& connection) {
    auto suite = SecureTransport::negotiatedCipherSuite(connection);
    if (!suite) return JSONValue();
    return JSONValue(fmt::format("0x{:04X}", *suite));
}

}  // namespace

bool StreamServer::isLocal(const platform::Endpoint& endpoint) const {
    if (options_.localCheck) return options_.localCheck(endpoint);
    return LocalNetwork::isLocal(localEndpoint(endpoint), services_.subnets());
}

void StreamServer::acceptControl(ConnectionPtr connection) {
    const platform::Endpoint remote = connection->remoteEndpoint();
    auto refuse = [&] {
        connection->start(services_.queue);
        connection->cancel();
    };
    if (stopped_ || !interfaceAllowed(remote)) {
        refuse();
        return;
    }
    if (options_.localNetworkOnly && !isLocal(remote)) {
        ++notLocalRefusals_;
        std::uint64_t nowNs = now();
        if (lastNotLocalLogNs_ == 0 || elapsedNs(nowNs, lastNotLocalLogNs_) > minuteNs) {
            log("control_refused_not_local",
                {{"remote", remote.description()}, {"count", notLocalRefusals_}});
            lastNotLocalLogNs_ = nowNs;
            notLocalRefusals_ = 0;
        }
        if (events_) events_->refusedNotLocal();
        refuse();
        return;
    }
    std::uint64_t nowNs = now();
    std::erase_if(blockedHosts_, [&](const auto& entry) { return entry.second <= nowNs; });
    if (auto host = endpointHostText(*connection); host && blockedHosts_.contains(*host)) {
        if (auto count = blockedLog_.allow(nowNs)) {
            log("control_refused_blocked", {{"host", *host}, {"count", *count}});
        }
        refuse();
        return;
    }

    Identity identity = connection.get();
    const std::string peerKey = LocalNetwork::peerKey(localEndpoint(remote));
    if (auto evicted = pendingSlots_.admit(identity, peerKey)) {
        auto found = pendingConnections_.find(*evicted);
        if (found != pendingConnections_.end()) {
            ConnectionPtr victim = found->second;
            pendingConnections_.erase(found);
            if (auto count = pendingEvictLog_.allow(nowNs)) {
                log("control_pending_evicted",
                    {{"remote", peerKey},
                     {"open", static_cast<std::int64_t>(pendingSlots_.count())},
                     {"count", *count}});
            }
            victim->cancel();
        }
    }
    pendingConnections_[identity] = connection;
    std::weak_ptr<platform::Connection> weakConnection = connection;
    auto everReady = std::make_shared<bool>(false);
    connection->setStateHandler([weak = weak_from_this(), identity, weakConnection,
                                 everReady](const platform::ConnectionStateChange& change) {
        auto self = weak.lock();
        if (!self) return;
        if (change.state == platform::ConnectionState::ready) *everReady = true;
        self->controlStateChanged(change, identity, weakConnection, *everReady);
    });
    connection->start(services_.queue);
    onQueueAfter(handshakeLimitNs, [identity, weakConnection](StreamServer& self) {
        self.handshakeDeadline(identity, weakConnection);
    });
}

void StreamServer::releaseSlot(Identity identity) {
    pendingSlots_.remove(identity);
    pendingConnections_.erase(identity);
}

void StreamServer::controlStateChanged(const platform::ConnectionStateChange& change,
                                       Identity identity,
                                       const std::weak_ptr<platform::Connection>& weak,
                                       bool everReady) {
    ConnectionPtr connection = weak.lock();
    if (!connection) return;
    using State = platform::ConnectionState;
    if (change.state == State::ready || change.state == State::failed ||
        change.state == State::cancelled) {
        auto found = pendingConnections_.find(identity);
        if (found != pendingConnections_.end() && found->second == connection) {
            releaseSlot(identity);
        }
    }
    if ((change.state == State::failed || change.state == State::waiting) && change.error) {
        if (connection == control_) {
            log("control_state", {{"state", change.error->description()}});
            endReceiverSession("control_failed", std::nullopt);
            return;
        }
        connection->cancel();
        // Only a handshake that never completed counts towards a refusal of its host.
        if (!everReady) noteHandshakeFailure(connection->remoteEndpoint(), *change.error);
        return;
    }
    if (change.state == State::ready) {
        if (stopped_) {
            connection->cancel();
            return;
        }
        // Every listener of this server is keyed: a session that reports no TLS metadata is not
        // one the keys protect.
        if (!connection->tlsMetadata() ||
            !SecureTransport::usesAllowedCipherSuite(*connection).value_or(false)) {
            log("control_not_psk", {{"remote", connection->remoteEndpoint().description()}});
            connection->cancel();
            return;
        }
        if (connection != control_) adoptControl(connection);
        return;
    }
    if (change.state == State::cancelled && connection == control_) {
        endReceiverSession("control_cancelled", std::nullopt);
    }
}

void StreamServer::handshakeDeadline(Identity identity,
                                     const std::weak_ptr<platform::Connection>& weak) {
    ConnectionPtr connection = weak.lock();
    // A connection that is gone left its slot when it ended; its address may be another's now.
    if (!connection) return;
    auto found = pendingConnections_.find(identity);
    bool pending = found != pendingConnections_.end() && found->second == connection;
    if (connection == control_) {
        if (pending) releaseSlot(identity);
        return;
    }
    // Ready, or already gone another way (evicted, failed, cancelled): nothing to time out.
    if (connection->state() == platform::ConnectionState::ready || !pending) return;
    releaseSlot(identity);
    ++handshakeTimeouts_;
    std::uint64_t nowNs = now();
    if (lastHandshakeTimeoutLogNs_ == 0 ||
        elapsedNs(nowNs, lastHandshakeTimeoutLogNs_) > minuteNs) {
        log("control_handshake_timeout", {{"remote", connection->remoteEndpoint().description()},
                                          {"count", handshakeTimeouts_}});
        lastHandshakeTimeoutLogNs_ = nowNs;
        handshakeTimeouts_ = 0;
    }
    connection->cancel();
}

void StreamServer::noteHandshakeFailure(const platform::Endpoint& remote,
                                        const platform::NetError& error) {
    auto key = LocalNetwork::hostKey(localEndpoint(remote));
    const std::string host = key ? *key : remote.description();
    std::uint64_t nowNs = now();
    HandshakeFailures record;
    if (auto found = handshakeFailures_.find(host); found != handshakeFailures_.end()) {
        record = found->second;
        if (elapsedNs(nowNs, record.since) > minuteNs) {
            record.count = 0;
            record.tlsCount = 0;
            record.since = nowNs;
        }
    } else {
        record.since = nowNs;
    }
    ++record.count;
    if (record.logged == 0 || elapsedNs(nowNs, record.logged) > minuteNs) {
        if (auto lines = handshakeFailedLog_.allow(nowNs)) {
            log("control_handshake_failed", {{"remote", host},
                                             {"error", error.description()},
                                             {"count", record.count},
                                             {"lines", *lines}});
        }
        record.logged = nowNs;
    }
    if (SecureTransport::isTLSError(error)) {
        ++record.tlsCount;
        if (record.tlsCount == 3 && events_) events_->receiverRefused(host);
    }
    handshakeFailures_[host] = record;
    if (handshakeFailures_.size() > failureTablePrune) {
        std::erase_if(handshakeFailures_, [&](const auto& entry) {
            return elapsedNs(nowNs, entry.second.since) >= minuteNs;
        });
    }
    while (handshakeFailures_.size() > failureTableCap) {
        auto oldest = handshakeFailures_.begin();
        for (auto it = handshakeFailures_.begin(); it != handshakeFailures_.end(); ++it) {
            if (it->second.since < oldest->second.since) oldest = it;
        }
        handshakeFailures_.erase(oldest);
    }
}

void StreamServer::adoptControl(const ConnectionPtr& connection) {
    const double silent = elapsedSeconds(now(), lastHeardNs_);
    if (options_.refuseWhileBusy && control_) {
        bool busy =
            helloAccepted_ ? (!hasReceiver_.get() || silent < busySeconds) : silent < busySeconds;
        if (busy) {
            refuseBusy(connection);
            return;
        }
    }
    bool replacedAccepted = false;
    if (control_) {
        replacedAccepted = helloAccepted_;
        control_->cancel();
    }
    if (video_) video_->cancel();
    video_.reset();
    videoForSending_.set(nullptr);
    hasReceiver_.set(false);
    receiverFeatures_.clear();
    featureMirror_.set({});
    resetSessionFields();
    if (replacedAccepted) {
        log("receiver_dropped", {{"reason", "replaced"}});
        if (events_) events_->receiverDropped("replaced");
    }
    control_ = connection;
    controlHost_ = LocalNetwork::hostKey(localEndpoint(connection->remoteEndpoint()));
    controlDecoder_ = ControlStreamDecoder();
    helloSeen_ = false;
    helloAccepted_ = false;
    controlRejected_ = false;
    receiverClosedByUser_ = false;
    log("control_accepted", {{"remote", connection->remoteEndpoint().description()},
                             {"cipher", cipherText(*connection)}});
    readControl(connection);
    std::weak_ptr<platform::Connection> weak = connection;
    onQueueAfter(5'000'000'000, [weak](StreamServer& self) { self.noHelloTimeout(weak); });
}

void StreamServer::refuseBusy(const ConnectionPtr& connection) {
    const platform::Endpoint remote = connection->remoteEndpoint();
    auto host = LocalNetwork::hostKey(localEndpoint(remote));
    bool sameHost = host && controlHost_ && *host == *controlHost_;
    if (busyProbes_.size() > 3) {
        log("control_refused_busy", {{"remote", remote.description()}, {"verified", "skipped"}});
        connection->cancel();
        return;
    }
    Identity identity = connection.get();
    busyProbes_[identity] =
        BusyProbe{connection, std::make_shared<Locked<ControlStreamDecoder>>(), host, sameHost};
    readBusyProbe(identity);
    std::weak_ptr<platform::Connection> weak = connection;
    onQueueAfter(busyProbeLimitNs,
                 [identity, weak](StreamServer& self) { self.busyProbeDeadline(identity, weak); });
}

void StreamServer::readBusyProbe(Identity identity) {
    auto found = busyProbes_.find(identity);
    if (found == busyProbes_.end()) return;
    std::weak_ptr<platform::Connection> weakConnection = found->second.connection;
    found->second.connection->receive(
        1, 65536,
        [weak = weak_from_this(), identity, weakConnection](
            std::optional<Bytes> data, bool complete, std::optional<platform::NetError> error) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection) return;
            self->busyProbeReceived(identity, connection, std::move(data), complete,
                                    std::move(error));
        });
}

void StreamServer::busyProbeReceived(Identity identity, const ConnectionPtr& connection,
                                     std::optional<Bytes> data, bool complete,
                                     std::optional<platform::NetError> error) {
    auto found = busyProbes_.find(identity);
    if (found == busyProbes_.end() || found->second.connection != connection) return;
    BusyProbe probe = found->second;
    auto remove = [&] {
        busyProbes_.erase(identity);
        connection->cancel();
    };
    if (data && !data->empty()) {
        auto output = probe.decoder->withLock(
            [&](ControlStreamDecoder& decoder) { return decoder.feed(*data); });
        for (const ControlMessage& message : output.messages) {
            if (message.kind() != ControlMessage::Kind::hello) continue;
            busyProbes_.erase(identity);
            answerBusyProbe(probe, message.payload<HelloMessage>());
            return;
        }
        if (output.fatal || !output.messages.empty()) {
            remove();
            return;
        }
    }
    if (complete || error) {
        remove();
        return;
    }
    readBusyProbe(identity);
}

void StreamServer::answerBusyProbe(const BusyProbe& probe, const HelloMessage& hello) {
    const ConnectionPtr& connection = probe.connection;
    const std::string remote = connection->remoteEndpoint().description();
    ProofOutcome outcome = verifyDeviceProof(hello, *connection);
    if (outcome.kind == ProofOutcome::Kind::rejected) {
        bool knowsNotVerified =
            ProtocolFeature::listed(hello.features, ProtocolFeature::deviceNotVerified);
        std::string sent =
            outcome.removed || !knowsNotVerified ? "deviceRemoved" : "deviceNotVerified";
        log("control_refused_busy",
            {{"remote", remote}, {"verified", outcome.reason}, {"sent", sent}});
        if (ProtocolFeature::listed(hello.features, ProtocolFeature::macDisconnect)) {
            sendAndClose(ControlMessage::disconnect(DisconnectMessage{sent}), connection);
            return;
        }
        if (auto host = endpointHostText(*connection)) {
            blockedHosts_[*host] = now() + 10'000'000'000;
        }
        sendAndClose(ControlMessage::bye(), connection);
        return;
    }
    bool sameReceiver =
        probe.sameHost || (outcome.kind == ProofOutcome::Kind::accepted && acceptedDevice_ &&
                           acceptedDevice_->id == outcome.deviceID);
    log("control_refused_busy",
        {{"remote", remote}, {"verified", "ok"}, {"same_receiver", sameReceiver}});
    if (events_) events_->receiverRefusedBusy(probe.host.value_or("-"), sameReceiver);
    sendAndClose(ControlMessage::bye(), connection);
}

void StreamServer::busyProbeDeadline(Identity identity,
                                     const std::weak_ptr<platform::Connection>& weak) {
    ConnectionPtr connection = weak.lock();
    if (!connection) return;
    auto found = busyProbes_.find(identity);
    if (found == busyProbes_.end() || found->second.connection != connection) return;
    busyProbes_.erase(found);
    log("control_busy_no_hello", {{"remote", connection->remoteEndpoint().description()}});
    connection->cancel();
}

void StreamServer::resetSessionFields() {
    acceptedDevice_.reset();
    pointerResultsSent_ = 0;
    pointerResultsSkipped_ = 0;
    lastPointerResultNs_ = 0;
    sessionID_ = 0;
    currentSession_.set(0);
}

void StreamServer::endReceiverSession(const std::string& requestedReason,
                                      const std::optional<ControlMessage>& lastMessage) {
    if (!control_ && !video_) return;
    std::string reason = requestedReason;
    if (receiverClosedByUser_) {
        reason = "receiver_user";
        receiverClosedByUser_ = false;
    }
    log("receiver_dropped", {{"reason", reason}});
    logger_->echoLine("受信側との接続が切れました（" + reason + "）");
    if (control_) {
        ConnectionPtr connection = control_;
        std::optional<Bytes> framed;
        if (lastMessage) {
            if (auto encoded = ControlFraming::encode(*lastMessage)) framed = std::move(*encoded);
        }
        if (framed) {
            connection->send(std::move(*framed), [connection](std::optional<platform::NetError>) {
                connection->cancel();
            });
            services_.queue->postAfter(1'000'000'000, [connection] { connection->cancel(); });
        } else {
            connection->cancel();
        }
    }
    if (video_) video_->cancel();
    control_.reset();
    controlHost_.reset();
    video_.reset();
    videoForSending_.set(nullptr);
    hasReceiver_.set(false);
    receiverFeatures_.clear();
    featureMirror_.set({});
    resetSessionFields();
    bool wasAccepted = helloAccepted_;
    helloAccepted_ = false;
    if (wasAccepted) {
        if (events_) events_->receiverDropped(reason);
    } else {
        log("receiver_dropped_before_hello", {{"reason", reason}});
    }
}

}  // namespace duvela
