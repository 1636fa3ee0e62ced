// StreamServer: the hello, the device proof bound to the TLS channel, the receiver session and
// its peer, the device re-checks and the stream configuration with the Mac's own proof.
#include "DuvelaCommon/InterfaceAddresses.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/DuvelaProtocolInfo.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Net/Crypto.h"

namespace duvela {

namespace {

// Peer text made one clean line of at most `limit` characters; absent when nothing is left.
std::optional<std::string> cleaned(const std::optional<std::string>& text, int limit) {
    // The fallback passed to clean is empty, so text with nothing usable in it shows up as an
    // empty line and becomes absent. With a default name there, a missing model could not be told
    // from a real one.
    if (!text) return std::nullopt;
    std::string line = DisplayText::clean(*text, limit, "");
    if (line.empty()) return std::nullopt;
    return LogText::clip(line, static_cast<std::size_t>(limit));
}

// The kind of a local interface as route detection names it.
std::string interfaceType(const std::string& name) {
    // Loopback is matched by its whole name, the others by prefix: "wlan0" gives wifi, "enp3s0"
    // gives wiredEthernet, and "tun0" matches nothing and gives other.
    if (name == "lo") return "loopback";
    if (name.starts_with("wl")) return "wifi";
    if (name.starts_with("ww") || name.starts_with("rmnet")) return "cellular";
    if (name.starts_with("en") || name.starts_with("eth")) return "wiredEthernet";
    return "other";
}

// Absent text becomes a default JSONValue rather than an empty string, so a log reader can tell
// "not given" from "given but empty".
JSONValue optionalText(const std::optional<std::string>& text) {
    return text ? JSONValue(*text) : JSONValue();
}

// Builds the number from four random bytes, most significant first: bytes 0, 0, 1, 2 give 258 and
// the session is 259. Zero has to stay out because the video path reads a session number of 0 as
// "no session".
std::uint32_t newSessionID() {
    for (;;) {
        Bytes random = platform::crypto::randomBytes(4);
        std::uint32_t value = static_cast<std::uint32_t>(random[0]) << 24 |
                              static_cast<std::uint32_t>(random[1]) << 16 |
                              static_cast<std::uint32_t>(random[2]) << 8 | random[3];
        // Uniform below 4,294,967,295, plus one: never 0.
        if (value != 0xFFFFFFFFu) return value + 1;
    }
}

}  // namespace

// Replaces the whole set, so nothing of the previous receiver's features remains, and an absent
// list leaves it empty. The mirror is written last and therefore receives the finished set.
void StreamServer::setReceiverFeatures(const std::optional<std::vector<std::string>>& features) {
    receiverFeatures_.clear();
    if (features) receiverFeatures_.insert(features->begin(), features->end());
    featureMirror_.set(receiverFeatures_);
}

// Runs the checks in order and stops at the first that fails: a verifier exists, the device gave
// an id, the id is known and not removed, a proof was sent, and the proof fits this connection.
// The reason text goes to the log; handleHello picks the word sent to the receiver. Nothing in the
// server is changed here.
StreamServer::ProofOutcome StreamServer::verifyDeviceProof(
    const HelloMessage& hello, const platform::Connection& connection) const {
    ProofOutcome outcome;
    // Fills the shared outcome and returns a copy, so each failing check is a single return. The
    // removed flag is raised for one case, a device that was paired and then removed.
    auto reject = [&](std::string reason, bool removed = false) {
        outcome.kind = ProofOutcome::Kind::rejected;
        outcome.reason = std::move(reason);
        outcome.removed = removed;
        return outcome;
    };
    if (!options_.deviceVerifier) {
        // The application always verifies; only the wire tests may skip the check.
        if (options_.acceptUncheckedDevicesForTesting) return outcome;
        return reject("no_verifier");
    }
    if (!hello.deviceID) return reject("no_device");
    DeviceLookup lookup = options_.deviceVerifier(*hello.deviceID);
    if (lookup.kind == DeviceLookup::Kind::unknown) return reject("unknown_device");
    if (lookup.kind == DeviceLookup::Kind::removed) return reject("removed_device", true);
    if (!hello.deviceProof) return reject("proof_unavailable");
    // The proof counts only on a connection that negotiated the pre-shared-key suite. Another
    // suite, or none, gives the same bad_proof as a wrong proof.
    if (SecureTransport::negotiatedCipherSuite(connection) != SecureTransport::pskCipherSuite) {
        return reject("bad_proof");
    }
    // The binding belongs to this one TLS connection, so a proof recorded on another connection
    // does not match here. Without a binding there is nothing to check against, and the device is
    // refused.
    auto binding = SecureTransport::channelBinding(connection);
    if (!binding) return reject("bad_proof");
    if (!SecureTransport::verify(*hello.deviceProof, lookup.secret, *binding)) {
        return reject("bad_proof");
    }
    // The secret travels with the outcome because handleHello keeps it for the later re-checks and
    // for the Mac's own proof.
    outcome.kind = ProofOutcome::Kind::accepted;
    outcome.deviceID = *hello.deviceID;
    outcome.secret = std::move(lookup.secret);
    return outcome;
}

// Combines what the hello claims with what the connection shows. The name, model and version are
// peer text and are cleaned and cut to length before they are stored; the route is worked out from
// both sources by ConnectionRoute::detect.
ReceiverPeer StreamServer::makePeer(const HelloMessage& hello,
                                    const platform::Connection& connection) const {
    const platform::Endpoint remote = connection.remoteEndpoint();
    std::optional<std::string> interfaceName;
    if (!remote.interfaceName.empty()) interfaceName = remote.interfaceName;
    std::optional<std::string> typeText;
    if (interfaceName) typeText = interfaceType(*interfaceName);
    std::optional<std::string_view> host;
    // These views point into `remote`, `hello` and the local strings, all of which must outlive
    // the detect call below.
    if (!remote.host.empty()) host = remote.host;
    std::vector<std::string> addresses = InterfaceAddresses::ipv4(interfaceName.value_or(""));
    std::optional<std::string_view> claimed;
    if (hello.route) claimed = *hello.route;
    ConnectionRoute route = ConnectionRoute::detect(
        claimed, typeText ? std::optional<std::string_view>(*typeText) : std::nullopt,
        interfaceName ? std::optional<std::string_view>(*interfaceName) : std::nullopt, host,
        addresses);
    ReceiverPeer peer(DisplayText::clean(hello.clientName, 32, "iPhone"),
                      cleaned(hello.deviceModel, 64), cleaned(hello.systemVersion, 32),
                      remote.host.empty() ? std::string("-") : remote.description(), interfaceName,
                      route);
    peer.features = hello.features.value_or(std::vector<std::string>{});
    peer.appVersion = DuvelaProtocolInfo::cleanAppVersion(hello.appVersion);
    return peer;
}

// Takes a receiver from its hello to a session: proof, session number, peer, version check, then
// the stream configuration, at once or when the owner has finished preparing. A step that fails
// drops the receiver and ends the method.
void StreamServer::handleHello(const HelloMessage& hello, const ConnectionPtr& connection) {
    if (helloSeen_) {
        log("control_hello_again");
        return;
    }
    // Set before the proof is checked, so a refused hello also counts as the one hello and a
    // second attempt is logged and ignored. The previous device is cleared at the same point, so
    // it cannot be carried over to this receiver.
    helloSeen_ = true;
    acceptedDevice_.reset();
    ProofOutcome outcome = verifyDeviceProof(hello, *connection);
    if (outcome.kind == ProofOutcome::Kind::rejected) {
        // A receiver is told "deviceNotVerified" only if it lists that feature and the device was
        // not removed. An unknown device without the feature therefore hears "deviceRemoved", the
        // word that every receiver is sent by default.
        std::string sent = "deviceRemoved";
        if (!outcome.removed &&
            ProtocolFeature::listed(hello.features, ProtocolFeature::deviceNotVerified)) {
            sent = "deviceNotVerified";
        }
        log("control_device_rejected",
            {{"reason", outcome.reason},
             {"sent", sent},
             {"device", optionalText(LogText::clip(hello.deviceID, 64))},
             {"client", LogText::clip(DisplayText::clean(hello.clientName, 64, "iPhone"), 64)}});
        setReceiverFeatures(hello.features);
        controlRejected_ = true;
        dropReceiver(sent, "device_rejected", 10);
        return;
    }
    // A hello let through unchecked in the wire tests has no accepted device. The later steps test
    // acceptedDevice_ and then leave out the re-check and the Mac's proof.
    if (outcome.kind == ProofOutcome::Kind::accepted) {
        acceptedDevice_ = AcceptedDevice{outcome.deviceID, outcome.secret};
    }
    sessionID_ = newSessionID();
    currentSession_.set(sessionID_);
    ReceiverPeer peer = makePeer(hello, *connection);
    if (acceptedDevice_) peer.deviceID = acceptedDevice_->id;
    setReceiverFeatures(hello.features);

    // Looks through the addresses of the interface the receiver came in on; one hotspot address is
    // enough. The result goes into the log entry and changes nothing else.
    bool tethering = false;
    if (peer.interfaceName) {
        for (const std::string& address : InterfaceAddresses::ipv4(*peer.interfaceName)) {
            tethering |= ConnectionRoute::isHotspotAddress(address);
        }
    }
    // The log takes at most 16 features of 32 characters each, so a long list from the peer cannot
    // swell the entry. peer.features keeps the full list.
    JSONValue::Array features;
    for (const std::string& feature : peer.features) {
        if (features.size() == 16) break;
        features.emplace_back(LogText::clip(feature, 32));
    }
    log("control_hello",
        {{"client", LogText::clip(DisplayText::clean(hello.clientName, 64, "iPhone"), 64)},
         {"version", static_cast<std::int64_t>(hello.protocolVersion)},
         {"session", static_cast<std::int64_t>(sessionID_)},
         {"device_model", optionalText(peer.deviceModel)},
         {"system_version", optionalText(peer.systemVersion)},
         {"route", std::string(peer.route.rawValue())},
         {"route_from_receiver", optionalText(LogText::clip(hello.route, 32))},
         {"interface", optionalText(peer.interfaceName)},
         {"remote", peer.remote},
         {"app_version", optionalText(peer.appVersion)},
         {"interface_tethering", tethering},
         {"features", std::move(features)}});

    // Comes after the control_hello entry, so a receiver that is too old still leaves its version,
    // model and route in the log.
    if (hello.protocolVersion < DuvelaProtocolInfo::minReceiverVersion) {
        log("receiver_too_old", {{"version", static_cast<std::int64_t>(hello.protocolVersion)}});
        controlRejected_ = true;
        dropReceiver("receiverTooOld", "receiver_too_old", 60);
        return;
    }
    // udpHello ignores datagrams while this flag is false, so it is set before the configuration
    // that leads the receiver to open the video path.
    helloAccepted_ = true;
    lastHeardNs_ = now();
    std::weak_ptr<platform::Connection> weakConnection = connection;
    std::uint32_t session = sessionID_;
    // If the owner returns true, it is preparing and the callback sends the configuration later;
    // if it returns false, or there is no owner, the configuration goes out at once below. The
    // callback holds weak references and moves to the server's queue before it touches any state.
    const bool preparing = events_ && events_->prepareForReceiver(peer, [weak = weak_from_this(),
                                                                         weakConnection, session] {
        auto self = weak.lock();
        if (!self) return;
        self->onQueue([weakConnection, session](StreamServer& server) {
            ConnectionPtr connection = weakConnection.lock();
            // The receiver may have left or been replaced during the preparation. Both the
            // connection and the session must still match: a callback made for session 7 does
            // nothing once session 9 is current.
            if (!connection || connection != server.control_ || session != server.sessionID_) {
                server.log("stream_config_skipped", {{"reason", "receiver_changed"}});
                return;
            }
            // The pairing may have been removed while the owner was preparing, so the device is
            // looked up again before it gets a configuration.
            if (server.revalidateDevice("stream_config")) server.sendStreamConfig(connection);
        });
    });
    if (!preparing) sendStreamConfig(connection);
}

// Asks the verifier again about the device accepted earlier. On false the receiver has already
// been dropped, so the caller has to stop there. With no verifier or no accepted device there is
// nothing to compare, and the answer is true.
bool StreamServer::revalidateDevice(const std::string& when) {
    if (!options_.deviceVerifier || !acceptedDevice_) return true;
    DeviceLookup lookup = options_.deviceVerifier(acceptedDevice_->id);
    // The id alone is not enough: a device paired anew under the same id has another secret, and
    // the old session must not live on with it. The comparison takes constant time, so its
    // duration does not tell how many bytes matched.
    if (lookup.kind == DeviceLookup::Kind::known &&
        platform::crypto::constantTimeEqual(lookup.secret, acceptedDevice_->secret)) {
        return true;
    }
    // Logged before the reset, since the entry reads the id out of acceptedDevice_.
    log("control_device_revoked",
        {{"when", when}, {"device", LogText::clip(acceptedDevice_->id, 64)}});
    acceptedDevice_.reset();
    dropReceiver("deviceRemoved", "device_removed", 10);
    return false;
}

// Builds the configuration for the current session, adds the Mac's proof, withdraws what does not
// hold for this device, sends it and starts the video-path time-out. Without a UDP port, a fast
// path or a configuration from it, the receiver is dropped.
void StreamServer::sendStreamConfig(const ConnectionPtr& connection) {
    std::optional<std::uint16_t> udpPort = ports_.get().second;
    std::optional<StreamConfigMessage> config;
    if (udpPort && fastPath_) config = fastPath_->streamConfig(sessionID_, *udpPort);
    if (!config) {
        log("stream_config_unavailable");
        dropReceiver("prepareFailed", "stream_config_unavailable", 15);
        return;
    }
    // The Mac proves itself under the same conditions as the device: a shared secret, the
    // pre-shared-key suite and a channel binding. The feature is listed together with the proof,
    // so a receiver that sees it listed will find a proof in the message.
    if (acceptedDevice_ &&
        SecureTransport::negotiatedCipherSuite(*connection) == SecureTransport::pskCipherSuite) {
        if (auto binding = SecureTransport::channelBinding(*connection)) {
            config->macProof = SecureTransport::macProof(acceptedDevice_->secret, *binding);
            if (!config->features) config->features.emplace();
            config->features->push_back(std::string(ProtocolFeature::macProof));
        }
    }
    // The link key is offered only if the identity derived from this device's secret is among
    // those the server holds. Otherwise the feature is taken out again, so the receiver is not
    // invited to use a key that the server does not know.
    if (config->features && ProtocolFeature::listed(config->features, ProtocolFeature::linkKey)) {
        bool ours = acceptedDevice_ && linkIdentities_.contains(
                                           SecureTransport::linkIdentity(acceptedDevice_->secret));
        if (!ours) std::erase(*config->features, std::string(ProtocolFeature::linkKey));
    }
    auto framed = ControlFraming::encode(ControlMessage::streamConfig(std::move(*config)));
    if (!framed) {
        // A configuration the phone can never receive is a preparation that failed, now rather
        // than as a video-path time-out later.
        log("stream_config_unencodable", {{"error", framed.error().description()}});
        dropReceiverNow("prepareFailed", "stream_config_unencodable", 15);
        return;
    }
    connection->send(std::move(*framed),
                     [weak = weak_from_this()](std::optional<platform::NetError> error) {
                         auto self = weak.lock();
                         if (self && error) {
                             self->log("control_send_error", {{"error", error->description()}});
                         }
                     });
    // The time-out carries the session as well as a weak connection, so the check can tell whether
    // it still concerns the receiver it was started for.
    std::weak_ptr<platform::Connection> weakConnection = connection;
    std::uint32_t session = sessionID_;
    onQueueAfter(10'000'000'000, [weakConnection, session](StreamServer& self) {
        self.videoPathTimeout(weakConnection, session);
    });
}

}  // namespace duvela
