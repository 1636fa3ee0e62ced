// StreamServer: what it says to the phone on the control connection besides the stream
// configuration (sends gated by the phone's features, drops with their reason or a host block,
// results, settings, notices) and the silence check.
#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ProtocolFeature.h"

#include <fmt/format.h>

namespace duvela {

namespace {

// The set has no transparent comparator, so the lookup needs a temporary string.
bool has(const std::set<std::string>& features, std::string_view name) {
    return features.contains(std::string(name));
}

template <class E>
JSONValue enumNameOrNull(const std::optional<E>& value) {
    if (!value) return JSONValue();
    return JSONValue(std::string(json::enumName(*value)));
}

}  // namespace

// Tells whether a phone with these features may be sent the message. Stream configuration and bye
// need no feature. The send methods below test the same features themselves, so a changed rule has
// to be changed in both places.
bool StreamServer::receiverAccepts(const ControlMessage& message,
                                   const std::set<std::string>& features) {
    using Kind = ControlMessage::Kind;
    switch (message.kind()) {
        case Kind::streamConfig:
        case Kind::bye:
            return true;
        case Kind::disconnect: {
            const std::string& reason = message.payload<DisconnectMessage>().reason;
            // Tested before `macDisconnect`, since this reason depends on its own feature alone.
            // The other reasons need `macDisconnect` first, and two of them a feature of their own
            // besides. With only `macDisconnect` announced, "deviceRemoved" passes while
            // "macRemoved" and "macRelaunch" do not.
            if (reason == "macRelaunch") return has(features, ProtocolFeature::macRelaunch);
            if (!has(features, ProtocolFeature::macDisconnect)) return false;
            if (reason == "macRemoved") return has(features, ProtocolFeature::macRemoved);
            if (reason == "deviceNotVerified") {
                return has(features, ProtocolFeature::deviceNotVerified);
            }
            return true;
        }
        case Kind::sessionSettings:
            return has(features, ProtocolFeature::sessionSettings);
        case Kind::pause:
            return has(features, ProtocolFeature::pauseNotice);
        case Kind::keyboardResult:
            return has(features, ProtocolFeature::keyboardResult);
        case Kind::pointerResult:
            return has(features, ProtocolFeature::pointerResult);
        case Kind::controlEcho:
            return has(features, ProtocolFeature::controlEcho);
        case Kind::keyboardTarget:
            return has(features, ProtocolFeature::keyboardTarget);
        case Kind::macProblemMark:
            return has(features, ProtocolFeature::macProblemMark);
        // A kind not listed is refused, so a new outgoing message needs a case here before it can
        // pass.
        default:
            return false;
    }
}

// Sends without looking at the phone's features; callers test those first. A message that cannot
// be encoded is dropped silently, and a failed send is logged but does not end the session here.
void StreamServer::sendControl(const ControlMessage& message, const ConnectionPtr& connection) {
    auto framed = ControlFraming::encode(message);
    if (!framed) return;
    connection->send(std::move(*framed),
                     [weak = weak_from_this()](std::optional<platform::NetError> error) {
                         auto self = weak.lock();
                         if (self && error) {
                             self->log("control_send_error", {{"error", error->description()}});
                         }
                     });
}

// Sends a last message and then closes. The close waits for the send to finish, since cancelling
// at once could lose the message.
void StreamServer::sendAndClose(const ControlMessage& message, const ConnectionPtr& connection) {
    auto framed = ControlFraming::encode(message);
    if (!framed) {
        connection->cancel();
        return;
    }
    connection->send(std::move(*framed),
                     [connection](std::optional<platform::NetError>) { connection->cancel(); });
    // Covers a send whose completion is slow or does not come. Both callbacks own the connection,
    // which keeps it alive until they have run, and normally both cancel it, so cancel has to bear
    // a second call.
    services_.queue->postAfter(500'000'000, [connection] { connection->cancel(); });
}

std::optional<std::string> StreamServer::endpointHostText(
    const platform::Connection& connection) const {
    const platform::Endpoint remote = connection.remoteEndpoint();
    // An empty host gives none, so dropReceiverNow does not file a block under an empty name.
    if (remote.host.empty()) return std::nullopt;
    return remote.host;
}

void StreamServer::dropReceiver(std::string reason, std::string detail, double seconds) {
    onQueue([reason = std::move(reason), detail = std::move(detail), seconds](StreamServer& self) {
        self.dropReceiverNow(reason, detail, seconds);
    });
}

// Must run on the server queue. A phone that knows the disconnect message is told `reason`; for
// another one a bye carries no reason, so its host is blocked for a while instead. `detail` is the
// reason the session end is given on both paths.
void StreamServer::dropReceiverNow(const std::string& reason, const std::string& detail,
                                   double seconds) {
    if (!control_) return;
    if (has(receiverFeatures_, ProtocolFeature::macDisconnect)) {
        endReceiverSession(detail, ControlMessage::disconnect(DisconnectMessage{reason}));
        return;
    }
    // Done before the session ends, because the address is read from `control_`.
    if (auto host = endpointHostText(*control_)) {
        // The clamp keeps the block between nothing and one day and keeps a negative number out of
        // the unsigned conversion. For example, 30 blocks until now plus 30'000'000'000 ns,
        // 100'000 is cut to 86'400 seconds, and -5 becomes 0. A new block replaces an earlier one
        // for the same host.
        double clamped = std::clamp(seconds, 0.0, 86'400.0);
        blockedHosts_[*host] = now() + static_cast<std::uint64_t>(clamped * 1e9);
        log("receiver_blocked", {{"host", *host}, {"seconds", seconds}});
    }
    endReceiverSession(detail, ControlMessage::bye());
}

void StreamServer::dropDevice(std::string deviceID, std::string detail, double seconds) {
    onQueue(
        [deviceID = std::move(deviceID), detail = std::move(detail), seconds](StreamServer& self) {
            // Checked on the queue, not at the call: by the time this runs another phone may have
            // connected, and it must not be dropped in place of the removed one.
            if (self.control_ && self.acceptedDevice_ && self.helloAccepted_ &&
                self.acceptedDevice_->id == deviceID) {
                self.dropReceiverNow("deviceRemoved", detail, seconds);
                return;
            }
            self.log("control_device_removal_skipped", {{"device", LogText::clip(deviceID, 64)}});
        });
}

void StreamServer::closeReceiver(std::string reason) {
    onQueue([reason = std::move(reason)](StreamServer& self) {
        if (self.control_) self.endReceiverSession(reason, ControlMessage::bye());
    });
}

void StreamServer::sendByeAndClose(std::string reason) {
    onQueue([reason = std::move(reason)](StreamServer& self) {
        if (!self.control_) return;
        // The bye is sent while `control_` still names the connection. The session end then gets
        // no message, so that the bye is not asked for twice.
        self.sendControl(ControlMessage::bye(), self.control_);
        self.endReceiverSession(reason, std::nullopt);
    });
}

void StreamServer::sendSessionSettings(SessionSettingsMessage message) {
    onQueue([message = std::move(message)](StreamServer& self) {
        // Without a phone, or with one that lacks the feature, nothing is sent or logged.
        if (!self.control_ || !has(self.receiverFeatures_, ProtocolFeature::sessionSettings)) {
            return;
        }
        self.sendControl(ControlMessage::sessionSettings(message), self.control_);
        LogFields fields{
            {"text_size", enumNameOrNull(message.textSize)},
            {"quality", enumNameOrNull(message.quality)},
            {"mac_side", enumNameOrNull(message.macSide)},
            {"mode_w", message.modeWidthPt ? JSONValue(*message.modeWidthPt) : JSONValue()},
            {"mode_h", message.modeHeightPt ? JSONValue(*message.modeHeightPt) : JSONValue()},
            {"pointer_input", enumNameOrNull(message.pointerInput)}};
        // The three fields from here on are added to the log only when the message has them,
        // whereas the fields above appear as null when unset.
        if (message.pointerPausedOnMac)
            fields["pointer_paused_on_mac"] = *message.pointerPausedOnMac;
        if (message.pointerNeedsRelaunch) {
            fields["pointer_needs_relaunch"] = *message.pointerNeedsRelaunch;
        }
        if (message.keyboardInput) fields["keyboard_input"] = *message.keyboardInput;
        self.log("session_settings_sent", std::move(fields));
    });
}

void StreamServer::sendKeyboardResult(KeyboardResultMessage message, std::uint32_t session) {
    onQueue([message = std::move(message), session](StreamServer& self) {
        if (!self.control_ || !has(self.receiverFeatures_, ProtocolFeature::keyboardResult)) {
            return;
        }
        // The result was made for the session in which the key input arrived. If session 3 asked
        // and session 4 is running by now, the answer is logged as stale and not sent to the wrong
        // session. Zero never matches.
        if (session == 0 || session != self.sessionID_) {
            self.log("keyboard_result_stale", {{"outcome", LogText::clip(message.outcome, 32)}});
            return;
        }
        self.sendControl(ControlMessage::keyboardResult(message), self.control_);
    });
}

// Sends results at most once a second and counts those held back. A call at 0 s sends count 1;
// calls at 0.2 s and 0.5 s are skipped; a call at 1.0 s sends count 3, which is the two skipped
// and itself. The outcome sent is that of the last call, so the outcomes of skipped calls are not
// reported.
void StreamServer::sendPointerResult(std::string outcome) {
    onQueue([outcome = std::move(outcome)](StreamServer& self) {
        if (!self.control_ || !self.hasReceiver_.get() ||
            !has(self.receiverFeatures_, ProtocolFeature::pointerResult)) {
            return;
        }
        // The fifth send brings the counter to 5, and from then on calls return here without even
        // being counted as skipped.
        if (self.pointerResultsSent_ > 4) return;
        std::uint64_t nowNs = self.now();
        // The first result goes out whatever the clock says; the one-second gap applies from the
        // second on.
        if (self.pointerResultsSent_ <= 0 ||
            elapsedNs(nowNs, self.lastPointerResultNs_) >= 1'000'000'000) {
            std::int64_t count = self.pointerResultsSkipped_ + 1;
            self.sendControl(ControlMessage::pointerResult(PointerResultMessage{outcome, count}),
                             self.control_);
            self.pointerResultsSkipped_ = 0;
            ++self.pointerResultsSent_;
            self.lastPointerResultNs_ = nowNs;
            self.log("pointer_result_sent",
                     {{"outcome", LogText::clip(outcome, 32)}, {"count", count}});
            return;
        }
        ++self.pointerResultsSkipped_;
    });
}

void StreamServer::sendKeyboardTarget(std::optional<bool> open, std::optional<std::string> name,
                                      std::optional<bool> blocked, std::uint32_t session) {
    onQueue([open, name = std::move(name), blocked, session](StreamServer& self) {
        // A target from another session is dropped without a log entry, unlike a stale keyboard
        // result. Values that are unset stay unset in the message.
        if (!self.control_ || !has(self.receiverFeatures_, ProtocolFeature::keyboardTarget) ||
            session == 0 || session != self.sessionID_) {
            return;
        }
        self.sendControl(ControlMessage::keyboardTarget(KeyboardTargetMessage{open, name, blocked}),
                         self.control_);
    });
}

// Reports through `completion`, which may be empty, whether the mark went out. True means that the
// send finished without an error, not that the phone acted on it.
void StreamServer::sendProblemMark(std::string code, std::function<void(bool)> completion) {
    auto done = [completion](bool delivered) {
        if (completion) completion(delivered);
    };
    std::weak_ptr<StreamServer> weak = weak_from_this();
    // Posts to the queue directly with a weak reference instead of using onQueue, so the caller is
    // answered with false even when the server is gone by then.
    services_.queue->post([weak, code = std::move(code), done]() {
        auto self = weak.lock();
        if (!self || !self->control_ || self->sessionID_ == 0 ||
            !has(self->receiverFeatures_, ProtocolFeature::macProblemMark)) {
            done(false);
            return;
        }
        auto framed = ControlFraming::encode(ControlMessage::macProblemMark({code}));
        if (!framed) {
            done(false);
            return;
        }
        self->control_->send(
            std::move(*framed), [weak, code, done](std::optional<platform::NetError> error) {
                if (auto server = weak.lock()) {
                    if (error) {
                        server->log("control_send_error", {{"error", error->description()}});
                    }
                    server->log("problem_mark_sent", {{"code", code}, {"ok", !error.has_value()}});
                }
                // Outside the server check on purpose: the answer does not depend on the server
                // still being there when the send finishes.
                done(!error.has_value());
            });
    });
}

// Keeps no state, so calling it twice with the same value sends the notice twice.
void StreamServer::sendPause(bool paused, std::string reason) {
    onQueue([paused, reason = std::move(reason)](StreamServer& self) {
        if (!self.control_ || !has(self.receiverFeatures_, ProtocolFeature::pauseNotice)) return;
        self.sendControl(ControlMessage::pause(PauseMessage{paused, reason}), self.control_);
        self.log("pause_sent", {{"paused", paused}, {"reason", reason}});
    });
}

// Ends a session whose phone has been quiet too long. It applies only once the video path is
// ready; before that videoPathTimeout is the guard. receiveControl renews `lastHeardNs_` with data
// from an accepted phone.
void StreamServer::checkSilence(double limitSeconds) {
    onQueue([limitSeconds](StreamServer& self) {
        if (!self.hasReceiver_.get()) return;
        double silence = elapsedSeconds(self.now(), self.lastHeardNs_);
        // The limit itself is still allowed. With a limit of 6 seconds, a silence of 6.27 ends the
        // session with the reason "silence 6.3s", and no bye is passed along.
        if (limitSeconds < silence) {
            self.endReceiverSession(fmt::format("silence {:.1f}s", silence), std::nullopt);
        }
    });
}

}  // namespace duvela
