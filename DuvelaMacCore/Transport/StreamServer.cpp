// StreamServer: construction, start with both listeners, the Bonjour service and its TXT record,
// listener states, stop, the readers and the hops onto the server queue.
#include "DuvelaMacCore/Transport/StreamServer.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/PairingNames.h"

namespace duvela {

// The server has to be owned by a shared_ptr, because its handlers and queue hops rely on
// weak_from_this. A missing logger or subnet source gets a default here; the queue and listener
// factory must be supplied.
std::shared_ptr<StreamServer> StreamServer::make(Options options, std::shared_ptr<RunLogger> logger,
                                                 Delegates delegates, Services services) {
    if (!logger) logger = RunLogger::disabled("stream-server");
    if (!services.subnets) services.subnets = [] { return LocalNetwork::subnets({}); };
    return std::shared_ptr<StreamServer>(new StreamServer(
        std::move(options), std::move(logger), std::move(delegates), std::move(services)));
}

StreamServer::StreamServer(Options options, std::shared_ptr<RunLogger> logger, Delegates delegates,
                           Services services)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      services_(std::move(services)),
      events_(std::move(delegates.events)),
      fastPath_(std::move(delegates.fastPath)) {
    // Reads options_, because the options parameter has already been moved from.
    for (const Bytes& secret : options_.linkSecrets) {
        linkIdentities_.insert(SecureTransport::linkIdentity(secret));
    }
}

// Cancels directly, without the queue hop or the goodbye that stop makes. Weak pointers to the
// server no longer lock at this point, so a handler fired by these cancels does not reach it.
StreamServer::~StreamServer() {
    // Whatever the owner left running goes with the server.
    for (auto* listener : {&tcpListener_, &udpListener_}) {
        if (*listener) (*listener)->cancel();
    }
    if (advertiser_) advertiser_->stop();
    if (control_) control_->cancel();
    if (video_) video_->cancel();
    for (auto& [identity, connection] : pendingConnections_) connection->cancel();
    for (auto& [identity, probe] : busyProbes_) probe.connection->cancel();
    for (auto& [identity, flow] : pendingFlows_) flow->cancel();
}

std::uint64_t StreamServer::now() const {
    return HostClock::nowNs();
}

void StreamServer::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

// The body is dropped if the server is gone when its turn comes; otherwise the locked pointer
// keeps the server alive until the body returns.
void StreamServer::onQueue(std::function<void(StreamServer&)> body) {
    services_.queue->post([weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

// Same lifetime rule as onQueue: a pending delay does not keep the server alive.
void StreamServer::onQueueAfter(std::uint64_t delayNs, std::function<void(StreamServer&)> body) {
    services_.queue->postAfter(delayNs, [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

// MARK: - Start

std::expected<void, StreamServer::StartError> StreamServer::start() {
    if (started_) return {};
    // Either a pairing key or one link secret is enough. With neither, start is refused before any
    // listener is made.
    if (!options_.pairingKey && options_.linkSecrets.empty()) {
        log("server_refused_unsecured");
        return std::unexpected(StartError{StartError::Kind::noListenKeys, std::nullopt});
    }
    started_ = true;
    SecureTransport::ListenKeys keys{options_.pairingKey, options_.linkSecrets};

    auto tcp = services_.makeListener(SecureTransport::tcpParameters(keys, options_.peerToPeer),
                                      options_.tcpPort);
    if (!tcp) return std::unexpected(StartError{StartError::Kind::listener, tcp.error()});
    auto udp = services_.makeListener(SecureTransport::udpParameters(keys, options_.peerToPeer),
                                      options_.udpPort);
    // The TCP listener made above is released unstarted: nothing listens.
    if (!udp) return std::unexpected(StartError{StartError::Kind::listener, udp.error()});

    // Reached only when both listeners could be made. Nothing is advertised yet, because the
    // record needs the TCP port, which is known once that listener is ready.
    if (options_.bonjourName && services_.makeAdvertiser) {
        advertiser_ = services_.makeAdvertiser(services_.queue);
        advertiser_->setEventHandler(
            [weak = weak_from_this()](const platform::ServiceAdvertiser::Event& event) {
                if (auto self = weak.lock()) self->serviceRegistrationChanged(event);
            });
    }
    log("server_security", {{"tls_psk", true},
                            {"shared_key", options_.pairingKey.has_value()},
                            {"link_keys", static_cast<std::int64_t>(options_.linkSecrets.size())},
                            {"local_network_only", options_.localNetworkOnly},
                            {"txt_mac_id", options_.macID.has_value()},
                            {"peer_to_peer", options_.peerToPeer},
                            {"device_check", static_cast<bool>(options_.deviceVerifier)}});

    std::weak_ptr<StreamServer> weak = weak_from_this();
    // The handlers hold the server and the listener weakly. A listener that strongly captured
    // itself in its own handler would never be released.
    auto install = [&](const std::shared_ptr<platform::Listener>& listener, std::string kind,
                       bool control) {
        std::weak_ptr<platform::Listener> weakListener = listener;
        listener->setStateHandler(
            [weak, kind, weakListener](const platform::ListenerStateChange& change) {
                auto self = weak.lock();
                auto listener = weakListener.lock();
                if (self && listener) self->listenerStateChanged(kind, change, listener);
            });
        listener->setNewConnectionHandler(
            [weak, control](std::shared_ptr<platform::Connection> connection) {
                auto self = weak.lock();
                // With the server gone nobody would take this connection over, so it is closed
                // here.
                if (!self) {
                    connection->cancel();
                    return;
                }
                if (control) {
                    self->acceptControl(std::move(connection));
                } else {
                    self->acceptVideo(std::move(connection));
                }
            });
    };
    // Handlers are installed and the members set before either listener starts, so no state change
    // or connection can arrive unhandled, and checkBonjourRegistered can compare against
    // tcpListener_.
    install(*tcp, "tcp", true);
    install(*udp, "udp", false);
    tcpListener_ = *tcp;
    udpListener_ = *udp;
    tcpListener_->start(services_.queue);
    udpListener_->start(services_.queue);
    return {};
}

void StreamServer::listenerStateChanged(const std::string& kind,
                                        const platform::ListenerStateChange& change,
                                        const std::shared_ptr<platform::Listener>& listener) {
    // Cancelling the listeners during stop may bring further state changes; they are neither
    // logged nor passed to the events.
    if (stopped_) return;
    const std::string error = change.error ? change.error->description() : std::string();
    switch (change.state) {
        case platform::ListenerState::waiting:
            log("server_listener_waiting", {{"kind", kind}, {"error", error}});
            // Waiting is not treated as a failure. Only this one DNS error reports the local
            // network policy as true; the TCP listener becoming ready reports false.
            if (change.error && change.error->kind == platform::NetError::Kind::dns &&
                change.error->code == -65570 && events_) {
                events_->localNetworkPolicy(true);
            }
            return;
        case platform::ListenerState::failed:
            log("server_listener_failed", {{"kind", kind}, {"error", error}});
            logger_->echoLine("⚠️ 待ち受けに失敗（" + kind + "）: " + error);
            if (events_)
                events_->listenerFailed(kind, error,
                                        change.error ? change.error->shownText() : std::string());
            return;
        case platform::ListenerState::ready: {
            std::optional<std::uint16_t> port = listener->port();
            // The first of the pair is the TCP port, the second the UDP port. It is stored before
            // the advertising below, since makeService takes the port from ports_ and not from the
            // local variable.
            ports_.withLock([&](auto& ports) {
                if (kind == "tcp") {
                    ports.first = port;
                } else {
                    ports.second = port;
                }
            });
            log("server_listening",
                {{"kind", kind},
                 {"port", port ? JSONValue(static_cast<std::int64_t>(*port)) : JSONValue()}});
            if (events_) events_->listenerReady(kind, port);
            // The rest concerns the Bonjour service, whose record carries the TCP port.
            if (kind != "tcp") return;
            if (events_) events_->localNetworkPolicy(false);
            if (options_.bonjourName) {
                if (advertiser_ && port) {
                    advertiser_->advertise(makeService(*options_.bonjourName, firewallFlag_.get()));
                }
                std::weak_ptr<platform::Listener> weakListener = listener;
                // Gives the registration five seconds. The weak listener ties the check to this
                // listener without keeping it alive.
                onQueueAfter(5'000'000'000, [weakListener](StreamServer& self) {
                    self.checkBonjourRegistered(weakListener);
                });
            }
            return;
        }
        case platform::ListenerState::setup:
        case platform::ListenerState::cancelled:
            return;
    }
}

// Uses port 0 while the TCP port is unknown, so both callers make sure of the port first.
platform::ServiceRecord StreamServer::makeService(const std::string& name, bool firewall) const {
    platform::ServiceRecord record;
    record.name = name;
    record.type = std::string(serviceType);
    record.port = ports_.get().first.value_or(0);
    // Without a Mac ID the record has no TXT data at all. The firewall key is added only when the
    // flag is set, so a cleared flag shows as a missing key and not as a 0.
    if (options_.macID) {
        platform::TXTRecord txt;
        txt.emplace_back(std::string(BonjourTXTKey::id), *options_.macID);
        txt.emplace_back(std::string(BonjourTXTKey::pv), std::to_string(options_.pairingVersion));
        if (firewall) txt.emplace_back(std::string(BonjourTXTKey::fw), "1");
        record.txt = std::move(txt);
    }
    return record;
}

void StreamServer::serviceRegistrationChanged(const platform::ServiceAdvertiser::Event& event) {
    if (event.kind != platform::ServiceAdvertiser::Event::Kind::registered) return;
    log("bonjour_registered", {{"name", event.name}});
    // Bonjour may register another name than the one asked for when that is taken. The name kept
    // here is used for later updates and tells checkBonjourRegistered that registration worked.
    registeredName_.set(event.name);
    if (events_) events_->serviceRegistered(event.name);
}

void StreamServer::checkBonjourRegistered(const std::weak_ptr<platform::Listener>& weakListener) {
    auto listener = weakListener.lock();
    // The check counts only for the listener that armed it, and only while the server runs.
    if (!listener || listener != tcpListener_ || stopped_) return;
    if (registeredName_.get()) return;
    log("bonjour_not_registered", {{"after_s", 5.0}});
    if (events_) events_->bonjourMissing();
}

void StreamServer::setFirewallFlag(bool flag) {
    // exchange returns the previous value, so only a real change queues an update. The flag is set
    // before the hop, so a listener that becomes ready in between already advertises the new
    // value.
    if (firewallFlag_.exchange(flag) == flag) return;
    onQueue([flag](StreamServer& self) { self.updateTXTRecord(flag); });
}

void StreamServer::updateTXTRecord(bool flag) {
    // The flag appears only in the TXT data, so without a Mac ID there is nothing to update.
    if (!tcpListener_ || !options_.bonjourName || !options_.macID || stopped_) return;
    // A later change already queued its own update.
    if (firewallFlag_.get() != flag) return;
    // Until the listener is ready nothing is advertised; the first record reads the flag then.
    if (!advertiser_ || !ports_.get().first) return;
    // Uses the name that was really registered, so that an update does not ask for the original
    // name again. Before registration the configured name is used.
    std::string name = registeredName_.get().value_or(*options_.bonjourName);
    advertiser_->advertise(makeService(name, flag));
    log("bonjour_txt_updated", {{"firewall", flag}});
}

// MARK: - Stop

void StreamServer::stop(const std::string& reason) {
    if (services_.queue->isCurrent()) {
        // Waiting for the queue from the queue itself would never return.
        std::fputs("StreamServer::stop called on the server queue\n", stderr);
        std::abort();
    }
    std::weak_ptr<StreamServer> weak = weak_from_this();
    // Teardown runs on the server queue, where the listener handlers run too, so it does not
    // overlap with them.
    services_.runAndWait([weak, reason] {
        if (auto self = weak.lock()) self->stopOnQueue(reason);
    });
}

void StreamServer::stopOnQueue(const std::string& reason) {
    if (stopped_) return;
    // Set before anything is cancelled, so the listeners' reactions are ignored and a second stop
    // does nothing.
    stopped_ = true;
    if (control_) {
        std::string sent = reason;
        // A receiver that does not list the macRemoved feature is sent deviceRemoved instead.
        if (reason == "macRemoved" && !receiverFeatures_.contains("macRemoved")) {
            sent = "deviceRemoved";
        }
        ControlMessage goodbye = ControlMessage::disconnect(DisconnectMessage{sent});
        // A receiver that does not accept the disconnect message gets a plain bye. If even the
        // chosen message cannot be framed, the connection is cancelled without a goodbye.
        if (!receiverAccepts(goodbye, receiverFeatures_)) goodbye = ControlMessage::bye();
        auto framed = ControlFraming::encode(goodbye);
        // This copy keeps the connection alive after control_ is reset, until the goodbye is out.
        ConnectionPtr connection = control_;
        if (!framed) {
            connection->cancel();
        } else {
            connection->send(std::move(*framed), [connection](std::optional<platform::NetError>) {
                connection->cancel();
            });
            // Closes the connection after half a second if the send has not completed by then, so
            // a stalled receiver cannot hold it open.
            services_.queue->postAfter(500'000'000, [connection] { connection->cancel(); });
        }
    }
    control_.reset();
    if (video_) video_->cancel();
    video_.reset();
    // These two values are read outside the teardown as well; once they are cleared,
    // receiverAttached answers false.
    videoForSending_.set(nullptr);
    hasReceiver_.set(false);
    helloAccepted_ = false;
    for (auto& [identity, connection] : pendingConnections_) connection->cancel();
    pendingConnections_.clear();
    // Started afresh together with the cleared map, so no slot stays taken by a cancelled
    // connection.
    pendingSlots_ = PendingSlots<Identity>(8, 2);
    for (auto& [identity, flow] : pendingFlows_) flow->cancel();
    pendingFlows_.clear();
    // The listeners are cancelled but their pointers stay set, which is why checkBonjourRegistered
    // and updateTXTRecord also test stopped_.
    if (tcpListener_) tcpListener_->cancel();
    if (udpListener_) udpListener_->cancel();
    if (advertiser_) advertiser_->stop();
}

// MARK: - Readers

std::optional<std::uint16_t> StreamServer::boundTCPPort() const {
    // Empty until the TCP listener has reported ready.
    return ports_.get().first;
}

std::optional<std::uint16_t> StreamServer::boundUDPPort() const {
    return ports_.get().second;
}

std::optional<std::string> StreamServer::serviceName() const {
    return registeredName_.get();
}

bool StreamServer::receiverAttached() const {
    return hasReceiver_.get();
}

bool StreamServer::receiverHasFeature(std::string_view feature) const {
    // Reads featureMirror_ under its own lock and not receiverFeatures_, which stopOnQueue uses on
    // the server queue. The set holds std::string keys, hence the conversion for the lookup.
    return featureMirror_.read([&](const std::set<std::string>& features) {
        return features.contains(std::string(feature));
    });
}

std::uint32_t StreamServer::currentSession() const {
    return currentSession_.get();
}

// Sorts the endpoint's interface by name prefix and compares it with the required type; without a
// requirement every endpoint passes. "wlan0" counts as wifi, "eth0" as wiredEthernet and "wwan0"
// as cellular, while a name such as "utun3" becomes "other" and fails any of those requirements.
bool StreamServer::interfaceAllowed(const platform::Endpoint& endpoint) const {
    if (!options_.requiredInterfaceType) return true;
    const std::string& name = endpoint.interfaceName;
    std::string type = "other";
    if (name == "lo") {
        type = "loopback";
    } else if (name.starts_with("wl")) {
        type = "wifi";
    } else if (name.starts_with("en") || name.starts_with("eth")) {
        type = "wiredEthernet";
    } else if (name.starts_with("ww") || name.starts_with("rmnet")) {
        type = "cellular";
    }
    return type == *options_.requiredInterfaceType;
}

}  // namespace duvela
