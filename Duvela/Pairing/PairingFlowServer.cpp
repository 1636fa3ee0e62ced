// The pairing server's lifetime, the answer to a pair request and what follows a grant, and the
// pairing side of the engine's changes.
#include <algorithm>

#include "Duvela/Model/DemoData.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Trust/DeviceNicknames.h"
#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

std::uint64_t nsOf(double seconds) {
    return static_cast<std::uint64_t>(seconds * 1e9);
}

// A lingering phone still counts as in use. The answer picks the message in showPairingDeclined.
bool phoneInUse(const MacAppModel::Phase& phase) {
    return phase.is(PhaseKind::preparing) || phase.is(PhaseKind::streaming) ||
           phase.is(PhaseKind::lingering);
}

// Names go through here both when a phone is added and when it is seen again, so noteDeviceSeen
// compares two names cleaned in the same way.
std::string cleanName(const std::string& name) {
    return DisplayText::clean(name, 32, "iPhone");
}

}  // namespace

// MARK: engine events and expiry

void PairingFlow::engineChanged(const MacAppModel::Phase& previous) {
    auto m = model();
    if (!m) return;
    // The watch follows every phase change, while the steps after the next check apply to
    // streaming alone.
    updatePairingWatch();
    const auto& phase = m->state().phase;
    if (!phase.is(PhaseKind::streaming)) return;
    markPairedOnce();
    const ReceiverPeer* peer = phase.peer();
    if (!peer) return;
    // The model's current device id wins, and the id sent by the peer is the fallback. With
    // neither there is no device to note.
    const auto present = m->state().currentDeviceID ? m->state().currentDeviceID : peer->deviceID;
    if (!present) return;
    const std::string id = *present;
    m->set(&ModelState::lastStreamedDeviceID, std::optional(id));
    // Only the step into streaming settles a replacement; further changes during the same stream
    // do not. noteDeviceSeen below does run each time and limits its own writes.
    if (!previous.is(PhaseKind::streaming)) completeReplacement(id);
    noteDeviceSeen(id, peer->clientName, peer->appVersion);
    if (std::find(peer->features.begin(), peer->features.end(), ProtocolFeature::linkKey) !=
        peer->features.end())
        noteLinkKeyDevice(id);
}

void PairingFlow::updatePairingWatch() {
    auto m = model();
    if (!m || !m->state().pairingWatch) return;
    const auto& watch = *m->state().pairingWatch;
    auto next = watch.apply(pairingPhaseOf(m->state().phase));
    // An unchanged device and progress end here, so the model is not set again for phase changes
    // that mean nothing to the watch.
    if (next.deviceID == watch.deviceID && next.progress == watch.progress) return;
    using K = PairingProgress::Kind;
    // Read before next is moved into the model, as its content cannot be relied on afterwards.
    const auto kind = next.progress.kind;
    m->set(&ModelState::pairingWatch, std::optional(std::move(next)));
    // These three kinds settle the attempt, and the timer that would call it stalled is no longer
    // needed.
    if (kind == K::connected || kind == K::failed || kind == K::declinedWhileBusy)
        progressTimeout_.cancel();
}

void PairingFlow::markPairedOnce() {
    if (demo()) return;
    if (!settings().boolRead(hasPairedOnceKey)) settings().setBool(hasPairedOnceKey, true);
}

// Settles a pending replacement once one of its two phones streams. The map runs from new id to
// old id. With B replacing A, a stream from B logs A as replaced, while a stream from A logs the
// replacement by B as abandoned.
void PairingFlow::completeReplacement(const std::string& id) {
    auto m = model();
    if (!m || m->state().pendingReplacements.empty()) return;
    // Copied because storePairingState below replaces the model's map, and the log lines still
    // need the pairs as they were.
    const auto before = m->state().pendingReplacements;
    auto book = pairingState();
    const auto effects = book.confirmReplacement(id);
    storePairingState(book);
    applyPairingEffects(effects);
    if (auto found = before.find(id); found != before.end()) {
        log("pairing_device_replaced", {{"device", found->second}});
        return;
    }
    for (const auto& [added, replaced] : before) {
        if (replaced == id) {
            log("pairing_replacement_abandoned", {{"device", id}, {"new", added}});
            return;
        }
    }
}

// Refreshes name, app version and last-seen time of a listed device and saves the list. An id that
// is not listed is ignored, so a stream cannot bring back a removed device.
void PairingFlow::noteDeviceSeen(const std::string& id, const std::string& name,
                                 const std::optional<std::string>& appVersion) {
    auto m = model();
    if (!m) return;
    auto devices = m->state().devices;
    auto device = std::find_if(devices.begin(), devices.end(),
                               [&](const PairedDevice& d) { return d.id == id; });
    if (device == devices.end()) return;
    const auto clean = cleanName(name);
    const auto now = referenceNow();
    // Keeps a running stream from rewriting the list at each engine change. With the same name and
    // version, a sighting 30 seconds after the last is skipped and one after 75 seconds is
    // written. A changed name or version, or a first sighting, is written at once.
    if (device->name == clean && device->appVersion == appVersion && device->lastSeen &&
        now.seconds - device->lastSeen->seconds < 60.0)
        return;
    device->name = clean;
    device->appVersion = appVersion;
    device->lastSeen = now;
    m->set(&ModelState::devices, std::move(devices));
    savePairedDevices();
}

// Records that a listed device uses link keys, and counts the listed devices that do not yet. With
// devices A, B and C, stored ids A and X, and B arriving, the kept list is A and B, since X is no
// longer listed, and one device, C, remains.
void PairingFlow::noteLinkKeyDevice(const std::string& id) {
    auto m = model();
    if (!m || m->isDemo()) return;
    const auto& devices = m->state().devices;
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const PairedDevice& d) { return d.id == id; }))
        return;
    const auto stored = settings().strings(linkKeyDevicesKey);
    std::set<std::string> set(stored.begin(), stored.end());
    // An id that was already recorded changes nothing, so the settings are not written and the log
    // line appears once per device.
    if (!set.insert(id).second) return;
    std::vector<std::string> kept;  // ascending: from the set
    std::int64_t remaining = 0;
    for (const auto& entry : set)
        if (std::any_of(devices.begin(), devices.end(),
                        [&](const PairedDevice& d) { return d.id == entry; }))
            kept.push_back(entry);
    for (const auto& device : devices)
        if (!set.contains(device.id)) ++remaining;
    settings().setStrings(linkKeyDevicesKey, kept);
    log("link_key_device", {{"device", id}, {"remaining_shared", remaining}});
}

void PairingFlow::expirePairing(const std::string& reason) {
    auto m = model();
    if (!m) return;
    auto screens = m->state().pairingScreens;
    // The screens are told whether a server is running and decide from that. Without effects there
    // is no log line and nothing is stopped, though the screens' new state has been stored either
    // way.
    const auto effects = screens.expire(server_ != nullptr);
    m->set(&ModelState::pairingScreens, screens);
    if (!effects) return;
    log("pairing_expired", {{"reason", reason}});
    applyPairingScreenEffects(*effects);
}

// MARK: pairing server

void PairingFlow::startPairingServer() {
    auto m = model();
    if (!m) return;
    const auto& screens = m->state().pairingScreens;
    // These guards make the method cheap to call from timers and screen changes: it does nothing
    // unless a screen is open, the app is accepting, no server runs and the pairing has not
    // expired. Anyone who wants a new server must call stopPairingServer first.
    if (screens.viewers.empty() || !m->state().accepting || server_ || screens.expired) return;
    // A code nobody can see is no invitation: a screen that is open but minimised starts its
    // pairing when it is restored.
    if (!pairingScreenVisible()) return;
    if (m->isDemo()) {
        // A demo shows a code but never listens for it.
        m->set(&ModelState::pairingToken, std::optional(DemoData::pairingToken()));
        m->set(&ModelState::pairingPort, std::optional<std::uint16_t>(demoPairingPort));
        return;
    }
    // A pending migration has to finish before any phone can be granted. If it fails, pairing is
    // shown as unavailable and no server starts.
    if (m->state().pairingMigrationPending) {
        const bool wasAccepting = m->state().accepting;
        if (!migratePairing()) {
            m->set(&ModelState::pairingUnavailable, true);
            return;
        }
        if (wasAccepting) {
            // Accepting is switched off and taken up again through resumeAcceptingAfterStop, which
            // waits for the stopped phase. If accepting is off after this, the pairing server is
            // not started in this call.
            m->cancelPendingAcceptStart();
            m->startAccepting(false, "pairingReset");
            resumeAcceptingAfterStop();
        }
        if (wasAccepting && !m->state().accepting) return;
    }
    reconcileIfPending();

    PairingServer::Options options(services_.randomKey());
    // Port 0 asks the system for any free port. Otherwise this is the port that the last ready
    // server reported.
    options.port = m->state().pairingListenPort;
    auto logger = m->logger() ? m->logger() : RunLogger::disabled("duvela-mac");
    auto server = services_.makeServer(options, logger);
    // The callbacks must be in place before start, or a report made right away would find none.
    installCallbacks(server);
    if (auto started = server->start(); !started) {
        log("pairing_server_start_failed",
            {{"error", started.error().description()},
             {"port", static_cast<std::int64_t>(m->state().pairingListenPort)}});
        // A fixed port that cannot be opened is given up at once, and the retry asks for any free
        // port.
        if (m->state().pairingListenPort != 0)
            m->set(&ModelState::pairingListenPort, std::uint16_t{0});
        retryPairingServerLater();
        return;
    }
    // The server becomes current only after a successful start, so a failed one leaves server_
    // empty and the retry is free to run.
    server_ = server;
    m->set(&ModelState::pairingToken, std::optional(options.token));
    // The new port is unknown until onReady. Until then currentPairingTicket gives no ticket, so
    // no code with a stale port can be drawn.
    m->set(&ModelState::pairingPort, std::optional<std::uint16_t>{});
    watchdog_.cancel();
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    std::weak_ptr<PairingServer> weakServer = server;
    watchdog_ = m->mainQueue()->postAfter(nsOf(watchdogPeriodS),
                                          [weak, weakServer, startNs = continuousNowNs()] {
                                              if (auto flow = weak.lock())
                                                  flow->watchdogWake(weakServer, startNs);
                                          });
}

// The callbacks hold the flow and the server weakly. A server that owned a closure with a strong
// pointer to itself would never be freed.
void PairingFlow::installCallbacks(const std::shared_ptr<PairingServer>& server) {
    auto m = model();
    if (!m) return;
    std::weak_ptr<PairingFlow> weakFlow = weak_from_this();
    std::weak_ptr<PairingServer> weakServer = server;
    auto main = m->mainQueue();
    // Each report hops to the main queue and counts only while its server is still the one.
    server->onRequest = [main, weakFlow, weakServer](PairingServer::Request request,
                                                     PairingServer::ReplyCallback reply) {
        main->post([weakFlow, weakServer, request = std::move(request), reply] {
            auto flow = weakFlow.lock();
            auto server = weakServer.lock();
            // A request still needs its answer when the server has been replaced or the flow is
            // gone, so it is declined rather than dropped.
            if (!flow || !server || flow->server_ != server) {
                reply(PairingServer::Reply::decline("closed"));
                return;
            }
            reply(flow->grantPairing(request, request.exporter));
        });
    };
    server->onReady = [main, weakFlow, weakServer](std::uint16_t port) {
        main->post([weakFlow, weakServer, port] {
            auto flow = weakFlow.lock();
            auto server = weakServer.lock();
            // The raw pointer serves only for comparison with server_, so that a late report from
            // an earlier server is ignored.
            if (flow && server) flow->pairingServerReady(port, server.get());
        });
    };
    server->onFailed = [main, weakFlow, weakServer](std::string reason) {
        main->post([weakFlow, weakServer, reason] {
            auto flow = weakFlow.lock();
            auto server = weakServer.lock();
            if (flow && server) flow->pairingServerFailed(reason, server.get());
        });
    };
    server->onGranted = [main, weakFlow, weakServer](std::string id) {
        main->post([main, weakFlow, weakServer, id] {
            auto flow = weakFlow.lock();
            if (!flow) return;
            // Unlike a request, a delivered grant is confirmed even if its server has since been
            // replaced, because the phone already holds its secret. Just the token refresh below
            // depends on the server still being current.
            flow->confirmGrantDelivered(id);
            flow->tokenRefreshTimer_ =
                main->postAfter(nsOf(tokenRefreshAfterGrantS), [weakFlow, weakServer] {
                    auto flow = weakFlow.lock();
                    auto server = weakServer.lock();
                    if (!flow || !server || flow->server_ != server) return;
                    flow->log("pairing_token_refreshed", {{"after", "grant"}});
                    flow->stopPairingServer();
                    flow->startPairingServer();
                });
        });
    };
    server->onUndelivered = [main, weakFlow](std::string id) {
        // Here too the server is not compared: a grant that did not arrive must be undone whether
        // or not its server still runs.
        main->post([weakFlow, id] {
            if (auto flow = weakFlow.lock()) flow->forgetUndeliveredGrant(id);
        });
    };
}

// Ends the server together with its watchdog and any planned rotation. It can be called with no
// server, in which case it just clears the timers, token and port.
void PairingFlow::stopPairingServer() {
    auto m = model();
    watchdog_.cancel();
    tokenRotate_.cancel();
    // server_ is emptied before stop is called, so whatever compares itself with the current
    // server during the stop already finds it gone.
    if (auto server = std::move(server_)) server->stop();
    server_.reset();
    if (!m) return;
    // The token dies with its server: no later ticket can carry it.
    m->set(&ModelState::pairingToken, std::optional<Bytes>{});
    m->set(&ModelState::pairingPort, std::optional<std::uint16_t>{});
}

void PairingFlow::applyPairingScreenEffects(const PairingScreens::Effects& effects) {
    auto m = model();
    if (!m) return;
    if (effects.qrHidden) {
        qrHide_.cancel();
        log("pairing_qr_hidden", {{"reason", "hidden"}});
    }
    // Stop comes before start, so effects that ask for both give a new server with a new token. In
    // the other order the start would be refused and the stop would leave none.
    if (effects.stopServer) stopPairingServer();
    if (effects.clearProgress) {
        m->set(&ModelState::pairingWatch, std::optional<PairingWatch>{});
        progressTimeout_.cancel();
    }
    if (effects.startServer) startPairingServer();
}

std::vector<std::string> PairingFlow::ticketHostList() const {
    std::vector<std::string> hosts;
    auto m = model();
    if (!m) return hosts;
    for (const auto& address : m->state().addresses) {
        // Takes the first ticketHosts addresses in the model's order. A shorter list is used
        // whole, and an empty one gives a ticket without hosts.
        if (hosts.size() == ticketHosts) break;
        hosts.push_back(address.host);
    }
    return hosts;
}

std::optional<PairingTicket> PairingFlow::currentPairingTicket() {
    auto m = model();
    // Token and port are both required. After a start the token is there first and the port
    // follows with the ready report; stopPairingServer clears both.
    if (!m || !m->state().pairingToken || !m->state().pairingPort) return std::nullopt;
    return PairingTicket(macPairingID(), m->state().computerName, *m->state().pairingToken,
                         ticketHostList(), *m->state().pairingPort);
}

// Replaces the shared pairing key and removes every paired device with it. It does nothing in a
// demo or without a keychain.
void PairingFlow::rotatePairingKey() {
    auto m = model();
    auto keychain = pairingKeychain();
    if (!m || m->isDemo() || !keychain) return;
    // The new key is saved before anything is removed, so a keychain failure leaves the paired
    // devices and their secrets as they were.
    if (auto saved =
            keychain->save(services_.randomKey(), std::string(PairingRegistry::sharedKeyAccount));
        !saved) {
        log("pairing_key_error", {{"error", saved.error().description()}});
        return;
    }
    removeAllDevices();
    resetLinkKeys();
    log("pairing_key_rotated");
    settings().setBool(hasPairedOnceKey, false);
    // A running receiver is taken down and resumed, so that it does not go on with what it was
    // started with before the reset.
    if (m->state().accepting) {
        m->cancelPendingAcceptStart();
        m->startAccepting(false, "pairingReset");
        resumeAcceptingAfterStop();
    }
}

void PairingFlow::pairingServerReady(std::uint16_t port, const PairingServer* from) {
    auto m = model();
    if (!m || !server_ || server_.get() != from) return;
    m->set(&ModelState::pairingPort, std::optional(port));
    m->set(&ModelState::pairingUnavailable, false);
    m->set(&ModelState::pairingPortFailures, std::int64_t{0});
    // Remembered so that the next server asks for the same port again. If the first one asked for
    // 0 and was given 50123, the server after a token rotation tries 50123.
    m->set(&ModelState::pairingListenPort, port);
}

// Handles a server that failed after it had started. With listen port 50123 the first failure
// makes the count 1 and restarts on 50123. A second one without a ready report in between makes it
// 2 and sets the port to 0. A failure on port 0 goes to retryPairingServerLater instead.
void PairingFlow::pairingServerFailed(const std::string& reason, const PairingServer* from) {
    auto m = model();
    if (!m || !server_ || server_.get() != from) return;
    log("pairing_server_failed",
        {{"reason", reason}, {"port", static_cast<std::int64_t>(m->state().pairingListenPort)}});
    // Must come before the restart is planned: the timer below starts a server only while server_
    // is empty.
    stopPairingServer();
    if (m->state().pairingListenPort == 0) {
        retryPairingServerLater();
        return;
    }
    m->set(&ModelState::pairingPortFailures, m->state().pairingPortFailures + 1);
    if (m->state().pairingPortFailures >= 2) {
        log("pairing_port_fallback",
            {{"port", static_cast<std::int64_t>(m->state().pairingListenPort)}});
        m->set(&ModelState::pairingListenPort, std::uint16_t{0});
    }
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    restartTimer_ = m->mainQueue()->postAfter(nsOf(failedRestartS), [weak] {
        auto flow = weak.lock();
        auto model = flow ? flow->model() : nullptr;
        // Checked when the timer fires, since by then another path may have started a server or
        // the last screen may have closed.
        if (model && !flow->server_ && !model->state().pairingScreens.viewers.empty())
            flow->startPairingServer();
    });
}

void PairingFlow::retryPairingServerLater() {
    auto m = model();
    if (!m) return;
    m->set(&ModelState::pairingUnavailable, true);
    // One automatic retry is allowed while this flag is unset. After that the log notes that
    // retries are exhausted, and pairing stays marked unavailable until a server reports ready.
    if (m->state().pairingScreens.autoRetried) {
        log("pairing_server_retry_exhausted");
        return;
    }
    m->setPairingAutoRetried(true);
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    retryTimer_ = m->mainQueue()->postAfter(nsOf(retryLaterS), [weak] {
        auto flow = weak.lock();
        auto model = flow ? flow->model() : nullptr;
        if (model && !flow->server_ && !model->state().pairingScreens.viewers.empty())
            flow->startPairingServer();
    });
}

void PairingFlow::resumeAcceptingAfterStop() {
    if (auto m = model()) resumePass(m, 0);
}

// Waits for the phase to reach stopped by looking again every resumePassS seconds, then starts
// accepting. The wait is bounded: if resumePasses were 3, passes 0 to 2 would wait and pass 3
// would start whatever the phase.
void PairingFlow::resumePass(std::shared_ptr<MacAppModel> m, int pass) {
    if (pass < resumePasses && !m->state().phase.is(PhaseKind::stopped)) {
        std::weak_ptr<PairingFlow> weak = weak_from_this();
        resumeTimer_ = m->mainQueue()->postAfter(nsOf(resumePassS), [weak, m, pass] {
            if (auto flow = weak.lock()) flow->resumePass(m, pass + 1);
        });
        return;
    }
    // A start that is still pending is cancelled first, so that it does not come on top of this
    // one.
    m->cancelPendingAcceptStart();
    m->startAccepting(true, "macStopped");
}

// MARK: grant

PairingServer::Reply PairingFlow::grantPairing(const PairingServer::Request& request,
                                               const std::optional<Bytes>& binding) {
    auto m = model();
    if (!m) return PairingServer::Reply::decline("closed");
    const auto& message = request.message;
    // While old pairings wait to be migrated no new one is added; the phone is declined and the
    // failure shown on the computer.
    if (m->state().pairingMigrationPending) {
        log("pairing_refused_migration_pending");
        showPairingStoreFailure(message.clientName);
        return PairingServer::Reply::decline("store_failed");
    }

    const auto features = message.features.value_or(std::vector<std::string>{});
    // The phone's feature list decides which key it gets. One that names linkKey receives a fresh
    // random key of its own, another receives the shared key. A demo does not use link key mode.
    const bool linkKeyMode = !m->isDemo() && std::find(features.begin(), features.end(),
                                                       ProtocolFeature::linkKey) != features.end();
    Bytes key;
    if (linkKeyMode) {
        key = services_.randomKey();
    } else {
        auto shared = sharedPairingKey();
        if (!shared) {
            showPairingStoreFailure(message.clientName);
            return PairingServer::Reply::decline("store_failed");
        }
        key = *shared;
        // The shared key has just been read for a phone that needs it, so it can no longer count
        // as retired.
        settings().setBool(sharedRetiredKey, false);
    }

    // A phone that paired before proves it by its old secret over this connection's binding.
    std::optional<std::string> replaced;
    if (message.previousDeviceID) {
        const auto& previous = *message.previousDeviceID;
        const auto secret = m->deviceSecrets().secret(previous);
        const auto& devices = m->state().devices;
        const bool listed = std::any_of(devices.begin(), devices.end(),
                                        [&](const PairedDevice& d) { return d.id == previous; });
        // All the conditions must hold: a proof, this connection's binding, a known secret, a
        // device still listed and a proof that verifies. Failing one does not refuse the phone. It
        // is then added as a new device and the old entry stays.
        if (message.previousProof && binding && secret && listed &&
            SecureTransport::verify(*message.previousProof, *secret, *binding))
            replaced = previous;
        else
            log("pairing_previous_not_verified");
    }

    auto book = pairingState();
    // Asked before an identity or a secret is made, so a full book has nothing to undo. The
    // replaced id is passed along, as it bears on the room needed.
    if (!book.hasRoom(replaced, PairingBook::deviceLimit)) {
        log("pairing_too_many_devices",
            {{"count", static_cast<std::int64_t>(m->state().devices.size())}});
        return PairingServer::Reply::decline("too_many_devices");
    }

    if (!m->isDemo()) {
        auto& keeperRef = keeper(*m);
        // Also asked before anything is created, so a decline at this point leaves no trace beyond
        // the message on screen.
        if (!keeperRef.listenerReadyForGrant(linkKeyMode, m->state().appliedLinkKeys)) {
            log("pairing_refused_no_listener_key", {{"in_use", phoneInUse(m->state().phase)}});
            showPairingDeclined(message.clientName);
            return PairingServer::Reply::decline("mac_busy");
        }
    }

    const std::string id = services_.newIdentity();
    Bytes secret;
    if (m->isDemo()) {
        secret = services_.randomKey();
    } else {
        std::vector<std::string> ids;
        for (const auto& device : m->state().devices) ids.push_back(device.id);
        auto grant = keeper(*m).grant(m->state().appliedLinkKeys, ids);
        if (!grant) {
            showPairingStoreFailure(message.clientName);
            return PairingServer::Reply::decline("store_failed");
        }
        secret = grant->key;
        auto keychain = pairingKeychain();
        // A missing keychain is turned into an error of its own, so it takes the same way out as a
        // failed save.
        auto saved = keychain
                         ? keychain->save(secret, std::string(PairingRegistry::secretPrefix) + id)
                         : std::unexpected(SecretStoreError{-1});
        if (!saved) {
            log("pairing_device_store_failed", {{"error", saved.error().description()}});
            // The keeper had handed this key out for the new device. As no device will use it, it
            // goes back.
            keeper(*m).returnSpare(secret);
            showPairingStoreFailure(message.clientName);
            return PairingServer::Reply::decline("store_failed");
        }
    }
    m->deviceSecrets().store(id, secret);
    if (replaced) log("pairing_device_replacing", {{"device", *replaced}, {"new", id}});

    const auto name = cleanName(message.clientName);
    const auto deviceModel =
        message.deviceModel ? std::optional(LogText::clip(*message.deviceModel, 32)) : std::nullopt;
    const auto added =
        book.add(id, name, deviceModel, referenceNow(), replaced, PairingBook::deviceLimit);
    auto grants = m->state().pendingGrants;
    // Entered here because storePairingState only removes grants. confirmGrantDelivered later
    // takes the name and the replaced flag from this entry, and ignores an id that has none.
    grants[id] = PendingGrant{name, replaced.has_value()};
    m->set(&ModelState::pendingGrants, std::move(grants));
    if (linkKeyMode) {
        auto linkIDs = m->state().linkGrantIDs;
        linkIDs.insert(id);
        m->set(&ModelState::linkGrantIDs, std::move(linkIDs));
    }
    storePairingState(book);
    if (!added.tooMany) {
        // The nickname moves before the effects are applied, because their save prunes the names
        // of devices that are no longer listed.
        if (added.effects.nicknameFrom) moveNickname(*added.effects.nicknameFrom, id);
        if (!added.effects.deleteKeys.empty())
            log("pairing_replacement_superseded",
                {{"count", static_cast<std::int64_t>(added.effects.deleteKeys.size())}});
        // A phone the stored list does not hold is lost at the next start: it is declined as a
        // phone whose secret could not be kept is, and nothing of it stays.
        if (!applyPairingEffects(added.effects) && !m->isDemo()) {
            forgetUndeliveredGrant(id);
            keeper(*m).returnSpare(secret);
            showPairingStoreFailure(message.clientName);
            return PairingServer::Reply::decline("store_failed");
        }
    }
    log("pairing_device_added", {{"device", id},
                                 {"count", static_cast<std::int64_t>(m->state().devices.size())},
                                 {"replaced", replaced.has_value()}});
    // A demo has no server to report the delivery, so the grant is confirmed on the spot.
    if (m->isDemo()) confirmGrantDelivered(id);

    PairGrantMessage grant;
    grant.macID = macPairingID();
    grant.name = m->state().advertisedName.value_or(m->state().computerName);
    grant.key = std::move(key);
    grant.deviceID = id;
    // Moved only now, since the undo above still needs the secret to return it.
    grant.deviceSecret = std::move(secret);
    grant.port = m->state().tcpPort.value_or(defaultStreamPort);
    grant.hosts = ticketHostList();
    if (linkKeyMode) grant.linkKey = true;
    return PairingServer::Reply::grant(std::move(grant));
}

// Shows a failed attempt that belongs to no device id. The running timeout is cancelled, as it was
// set for an earlier attempt that this message replaces.
void PairingFlow::showPairingStoreFailure(const std::string& name) {
    auto m = model();
    if (!m) return;
    progressTimeout_.cancel();
    EngineFailure failure;
    failure.kind = EngineFailure::Kind::setup;
    failure.detail = "登録を保存できませんでした（キーリング）";
    m->set(&ModelState::pairingWatch,
           std::optional(
               PairingWatch{std::nullopt, PairingProgress::failed(cleanName(name), failure)}));
}

// When no phone is preparing, streaming or lingering, busy would be the wrong explanation, so the
// store failure is shown instead.
void PairingFlow::showPairingDeclined(const std::string& name) {
    auto m = model();
    if (!m) return;
    if (!phoneInUse(m->state().phase)) {
        showPairingStoreFailure(name);
        return;
    }
    progressTimeout_.cancel();
    m->set(&ModelState::pairingWatch,
           std::optional(
               PairingWatch{std::nullopt, PairingProgress::declinedWhileBusy(cleanName(name))}));
}

void PairingFlow::moveNickname(const std::string& from, const std::string& to) {
    auto m = model();
    if (!m) return;
    // An empty result ends the move without a write. Otherwise the result must hold the new id,
    // because at(to) below throws if it does not.
    auto moved = DeviceNicknames::moving(m->state().deviceNicknames, from, to);
    if (!moved) return;
    m->set(&ModelState::deviceNicknames, *moved);
    if (!m->isDemo() && settings().store()) storeNicknames({{to, moved->at(to)}});
}

void PairingFlow::confirmGrantDelivered(const std::string& id) {
    auto m = model();
    if (!m) return;
    const auto found = m->state().pendingGrants.find(id);
    // Without a pending grant there is nothing to confirm, so a report for an unknown or already
    // settled id has no effect.
    if (found == m->state().pendingGrants.end()) return;
    // Copied, since storePairingState puts a new map into the model and the iterator would no
    // longer be good.
    const PendingGrant grant = found->second;
    auto book = pairingState();
    (void)book.grantReceived(id);
    storePairingState(book);
    auto linkIDs = m->state().linkGrantIDs;
    const bool linked = linkIDs.erase(id) > 0;
    m->set(&ModelState::linkGrantIDs, std::move(linkIDs));
    if (linked) noteLinkKeyDevice(id);
    m->set(&ModelState::pairingWatch,
           std::optional(PairingWatch::begin(id, grant.name, pairingPhaseOf(m->state().phase))));
    // The code has done its work. If it was still showing, hiding it also plans a token rotation.
    hidePairingQR();
    std::weak_ptr<MacAppModel> weakModel = m;
    // Posted rather than called, so that the link keys are applied after this confirmation has run
    // to its end.
    m->mainQueue()->post([weakModel] {
        if (auto model = weakModel.lock()) model->applyLinkKeys(true);
    });
    startProgressTimeout(id);
    if (!grant.replaced) {
        // Devices waiting to be replaced are left out of the count: with four listed and one of
        // them pending replacement, the notice says three.
        const auto shown = m->state().devices.size() - m->devicesPendingReplacement().size();
        m->set(&ModelState::newDeviceNotice,
               std::optional(NewDeviceNotice::adding(m->state().newDeviceNotice, grant.name, id,
                                                     m->now(), shown,
                                                     !m->state().pairingScreens.viewers.empty())));
        if (!m->isDemo() && m->announce)
            m->announce("新しい iPhone「" + grant.name + "」を登録しました");
    }
}

// Limits how long a granted phone may take to connect. A new call cancels the timer before it, so
// just the latest grant is watched.
void PairingFlow::startProgressTimeout(const std::string& id) {
    auto m = model();
    if (!m) return;
    progressTimeout_.cancel();
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    progressTimeout_ = m->mainQueue()->postAfter(nsOf(progressTimeoutS), [weak, id] {
        auto flow = weak.lock();
        auto model = flow ? flow->model() : nullptr;
        // The watch may have moved on to another phone, or been cleared, while the timer ran. Its
        // device id must still be the one this timer was set for.
        if (!model || !model->state().pairingWatch || model->state().pairingWatch->deviceID != id)
            return;
        auto next = model->state().pairingWatch->timedOut(pairingPhaseOf(model->state().phase));
        if (!next) return;
        // Taken before the move below; the firewall check is made for a stalled attempt and not
        // for other outcomes of the timeout.
        const bool stalled = next->progress.kind == PairingProgress::Kind::stalled;
        model->set(&ModelState::pairingWatch, std::optional(std::move(*next)));
        if (!stalled) return;
        // A blocked firewall is the likeliest reason a phone that got its grant never connects.
        model->checkFirewall(true);
        flow->log("pairing_progress_stalled");
    });
}

// Takes back a phone whose grant did not arrive or whose entry could not be saved.
void PairingFlow::forgetUndeliveredGrant(const std::string& id) {
    auto m = model();
    if (!m) return;
    auto linkIDs = m->state().linkGrantIDs;
    linkIDs.erase(id);
    m->set(&ModelState::linkGrantIDs, std::move(linkIDs));
    auto book = pairingState();
    auto effects = book.grantUndelivered(id);
    // No effects means the book has nothing to take back for this id, so the model's book, the
    // keychain and the log are left alone.
    if (!effects) return;
    storePairingState(book);
    applyPairingEffects(*effects);
    log("pairing_device_undelivered", {{"device", id}});
}

}  // namespace duvela
