/*
 * Connects a stream server's callbacks to the engine along two paths. Events are wrapped in a
 * closure, posted to the main queue and run there only if the engine still exists. Fast-path calls
 * are answered at once from boxes, injectors and fixed facts taken from the engine at
 * construction, so they need not touch the engine object. The delegate must be attached to its
 * server before the injectors can send replies through it.
 */
#include "DuvelaMacCore/Engine/EngineServerDelegate.h"

#include <utility>

#include "DuvelaCommon/HostClock.h"

namespace duvela {

// Everything the fast path needs is taken here, while the engine is at hand. The facts are
// gathered once, whereas the boxes are read anew at each request. stats_ is built from engine_ and
// main_, so those two must stay declared before it.
EngineServerDelegate::EngineServerDelegate(DisplayShareEngine& engine)
    : engine_(engine.weak_from_this()),
      main_(engine.services_.main),
      facts_{engine.options_.codec,           engine.options_.fps,
             engine.options_.logRemoteFrames, !engine.options_.linkSecrets.empty(),
             engine.options_.receiverHosts,   engine.appVersionText()},
      capture_(engine.captureBox_),
      directConnect_(engine.directConnectBox_),
      rebuiltAfterLinger_(engine.rebuiltAfterLingerBox_),
      macSide_(engine.macSideBox_),
      pointer_(engine.pointer_),
      keyboard_(engine.keyboard_),
      stats_{engine_,
             main_,
             engine.logger_,
             engine.pipelineBox_,
             engine.networkRate_,
             engine.macOnWiFiBox_},
      logRemoteFrames_(engine.options_.logRemoteFrames) {}

// Sets the injectors' callbacks for this server. The injectors belong to the engine and are shared
// with it, so the callbacks hold the server weakly: they do not prolong its life, and a reply that
// comes after it is gone is dropped.
void EngineServerDelegate::attach(const std::shared_ptr<StreamServer>& server) {
    server_ = server;
    const std::weak_ptr<StreamServer> weakServer = server;
    pointer_->onPressDropped.set([weakServer](std::string outcome) {
        if (auto s = weakServer.lock()) s->sendPointerResult(std::move(outcome));
    });
    // The session goes back with the reply, so that the server can tell which session the result
    // belongs to.
    keyboard_->onResult.set([weakServer](KeyboardInjector::Reply reply) {
        if (auto s = weakServer.lock())
            s->sendKeyboardResult(std::move(reply.message), reply.session);
    });
    keyboard_->onTarget.set([weakServer](KeyboardInjector::TargetReply reply) {
        if (auto s = weakServer.lock())
            s->sendKeyboardTarget(reply.message.open, reply.message.name, reply.message.blocked,
                                  reply.session);
    });
    // This copies the weak engine and the main queue instead of capturing the delegate, because
    // the injectors keep these callbacks and may outlive it. The member function of the same name
    // captures no delegate either.
    auto hop = [weak = engine_, main = main_](std::function<void(DisplayShareEngine&)> body) {
        main->post([weak, body = std::move(body)] {
            if (auto self = weak.lock()) body(*self);
        });
    };
    // Pointer and keyboard report to the same session note, so whichever kind of input is posted
    // first reaches it.
    pointer_->onFirstPosted.set([hop](std::monostate) {
        hop([](DisplayShareEngine& e) { e.session_->noteFirstInputPosted(); });
    });
    keyboard_->onFirstPosted.set([hop](std::monostate) {
        hop([](DisplayShareEngine& e) { e.session_->noteFirstInputPosted(); });
    });
    pointer_->onDenied.set([hop](std::monostate) {
        hop([](DisplayShareEngine& e) { e.session_->notePointerDenied(); });
    });
}

// The engine is locked only when the closure runs, so a queued event does not keep it alive.
// Callers capture their arguments by value, since the references they were given may be gone by
// then.
void EngineServerDelegate::hop(std::function<void(DisplayShareEngine&)> body) const {
    main_->post([weak = engine_, body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

// ---- Events ----

bool EngineServerDelegate::prepareForReceiver(const ReceiverPeer& peer, Completion ready) {
    // The answer is true before the engine has begun to prepare; the completion travels with the
    // closure for the engine to use later.
    hop([peer, ready = std::move(ready)](DisplayShareEngine& e) {
        e.prepareForReceiver(peer, ready);
    });
    return true;
}

void EngineServerDelegate::receiverReady() {
    // The full frame is requested directly from the capture box, before the hop, so it does not
    // wait for a busy main queue. With no capture in the box only the engine is told.
    if (auto capture = capture_->get()) capture->capturer->requestFullFrame();
    hop([](DisplayShareEngine& e) { e.receiverReadyOnMain(); });
}

void EngineServerDelegate::receiverRefused(const std::string&) {
    hop([](DisplayShareEngine& e) {
        // Each such refusal renews the time and notifies, unlike the refusal below, which is
        // limited by noteRefusedNotLocal.
        e.live_.refusedUnpairedAt = e.now();
        e.notifyChange();
    });
}

void EngineServerDelegate::refusedNotLocal() {
    hop([](DisplayShareEngine& e) {
        if (e.live_.noteRefusedNotLocal(e.now())) e.notifyChange();
    });
}

void EngineServerDelegate::receiverDropped(const std::string& reason) {
    hop([reason](DisplayShareEngine& e) { e.receiverLeft(reason); });
}

void EngineServerDelegate::receiverRefusedBusy(const std::string& host, bool sameReceiver) {
    hop([host, sameReceiver](DisplayShareEngine& e) {
        e.session_->noteBusyRefusal(host, sameReceiver);
    });
}

void EngineServerDelegate::receiverUnpair(const std::string& deviceID) {
    hop([deviceID](DisplayShareEngine& e) { e.observers_.notifyReceiverUnpaired(deviceID); });
}

void EngineServerDelegate::displayGeometry(const DisplayGeometryMessage& message) {
    hop([message](DisplayShareEngine& e) { e.handleDisplayGeometry(message); });
}

void EngineServerDelegate::receiverSettings(const SessionSettingsMessage& message) {
    hop([message](DisplayShareEngine& e) { e.applyReceiverSettings(message); });
}

void EngineServerDelegate::wakeDisplay() {
    hop([](DisplayShareEngine& e) { e.session_->wakeDisplay(); });
}

void EngineServerDelegate::listenerFailed(const std::string& kind, const std::string& error,
                                          const std::string& shownError) {
    // The weak server goes along so that the engine learns which server the failure came from; it
    // may be null by the time the closure runs.
    hop([server = server_, kind, error, shownError](DisplayShareEngine& e) {
        e.handleListenerFailure(server.lock(), kind, error, shownError);
    });
}

void EngineServerDelegate::listenerReady(const std::string&, std::optional<std::uint16_t>) {
    hop([](DisplayShareEngine& e) { e.notifyChange(); });
}

void EngineServerDelegate::serviceRegistered(const std::string&) {
    hop([](DisplayShareEngine& e) {
        // A successful registration withdraws both notices, the denied local network and the
        // missing Bonjour service.
        e.setLocalNetworkDenied(false);
        e.live_.bonjourMissing = false;
        e.notifyChange();
    });
}

void EngineServerDelegate::bonjourMissing() {
    hop([](DisplayShareEngine& e) {
        e.live_.bonjourMissing = true;
        e.notifyChange();
    });
}

void EngineServerDelegate::localNetworkPolicy(bool denied) {
    hop([denied](DisplayShareEngine& e) { e.setLocalNetworkDenied(denied); });
}

// ---- Fast path ----

std::optional<StreamConfigMessage> EngineServerDelegate::streamConfig(std::uint32_t session,
                                                                      std::uint16_t udpPort) {
    // Collects the changing half of the configuration, while facts_ holds the fixed half. Without
    // a capture there is no size to announce, so the answer is none. The capture is read from its
    // box once and kept in the state, so the size comes from the same capture that is passed on.
    DisplayShareEngine::StreamConfigState state;
    state.capture = capture_->get();
    if (!state.capture) return std::nullopt;
    state.captureSize = state.capture->capturer->resolved();
    if (auto s = server_.lock()) state.registeredName = s->serviceName();
    state.directConnect = directConnect_->get();
    state.rebuiltAfterLinger = rebuiltAfterLinger_->get();
    state.macSide = macSide_->get();
    return DisplayShareEngine::streamConfig(session, udpPort, facts_, state);
}

void EngineServerDelegate::pointer(const PointerEventMessage& message) {
    pointer_->handle(message);
}

void EngineServerDelegate::controlData() {
    // The time is taken here on the server queue, so a delay on the main queue cannot make the
    // phone seem silent.
    pointer_->noteControlHeard(HostClock::nowNs());
}

void EngineServerDelegate::keyboard(const KeyboardInputMessage& message, std::uint32_t session) {
    keyboard_->handle(message, session);
}

void EngineServerDelegate::keyboardTarget(bool open, std::uint32_t session) {
    keyboard_->setTargetWanted(open, session);
}

void EngineServerDelegate::receiverStats(const ReceiverStatsMessage& stats) {
    // The static handler gets its targets passed in and so runs without locking the engine here.
    DisplayShareEngine::handleReceiverStats(stats_, stats);
}

void EngineServerDelegate::receiverEvent(const ReceiverEventMessage& event) {
    DisplayShareEngine::handleReceiverEvent(stats_, event);
}

void EngineServerDelegate::frameReports(const std::vector<FrameReport>& reports) {
    if (logRemoteFrames_) DisplayShareEngine::logFrameReports(stats_.logger, reports);
}

}  // namespace duvela
