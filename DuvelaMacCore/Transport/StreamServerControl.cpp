// StreamServer: the control connection's read loop, the dispatch of decoded messages before and
// after the hello is accepted, early input, the no-hello and video-path time-outs and the tick.
#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela {

namespace {

// The most one read takes; the decoder keeps at most one frame of it between reads.
constexpr std::size_t readLimit = 65536;

// Gives an absent value as JSON null, so the log entry keeps its key and a reader can tell "not
// sent" from a real value.
template <class E>
JSONValue rawOrNull(const std::optional<E>& value) {
    if (!value) return JSONValue();
    return JSONValue(std::string(json::enumName(*value)));
}

template <class T>
JSONValue valueOrNull(const std::optional<T>& value) {
    if (!value) return JSONValue();
    return JSONValue(*value);
}

// Builds the log form of one geometry message. Absent optional fields become null. `divisions` is
// null when the phone sent none, but an empty list when it sent an empty one.
LogFields geometryFields(const DisplayGeometryMessage& geometry) {
    JSONValue divisions;
    if (geometry.divisions) {
        JSONValue::Array list;
        for (const RectValue& rect : *geometry.divisions) {
            // Bounds the size of the log entry: with 12 divisions the first 8 are logged and the
            // rest left out. The message passed on to the owner keeps them all.
            if (list.size() == 8) break;
            list.push_back(
                JSONValue::object({{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}}));
        }
        divisions = JSONValue(std::move(list));
    }
    return {{"revision", static_cast<std::int64_t>(geometry.revision)},
            {"usable_w_px", geometry.usableWidthPx},
            {"usable_h_px", geometry.usableHeightPx},
            {"scale", geometry.scale},
            {"posture", rawOrNull(geometry.posture)},
            {"layout", rawOrNull(geometry.layout)},
            {"screen_w_px", valueOrNull(geometry.screenWidthPx)},
            {"screen_h_px", valueOrNull(geometry.screenHeightPx)},
            {"hinge_angle_deg", valueOrNull(geometry.hingeAngleDeg)},
            {"text_size", rawOrNull(geometry.textSize)},
            {"divisions", std::move(divisions)}};
}

}  // namespace

// Arms a single read of 1 to `readLimit` bytes; receiveControl arms the next one when it is done,
// so chunks are handled one at a time and in order. The callback holds weak references, so a
// pending read keeps neither the server nor the connection alive, and the chain ends when either
// is gone.
void StreamServer::readControl(const ConnectionPtr& connection) {
    std::weak_ptr<platform::Connection> weakConnection = connection;
    connection->receive(
        1, readLimit,
        [weak = weak_from_this(), weakConnection](std::optional<Bytes> data, bool complete,
                                                  std::optional<platform::NetError> error) {
            auto self = weak.lock();
            auto connection = weakConnection.lock();
            if (!self || !connection) return;
            self->receiveControl(std::move(data), complete, std::move(error), connection);
        });
}

// Handles one finished read. Data comes before `complete` and `error`, because the last bytes may
// arrive together with the close and can still hold a bye or a disconnect reason. Each early
// return leaves out the readControl call at the end, which stops reading on this connection.
void StreamServer::receiveControl(std::optional<Bytes> data, bool complete,
                                  std::optional<platform::NetError> error,
                                  const ConnectionPtr& connection) {
    // A read may finish after its connection was replaced or dropped; its bytes must not touch the
    // session that is current now.
    if (connection != control_) return;
    if (data && !data->empty()) {
        // Data before acceptance does not count as a sign of life: `lastHeardNs_`, which
        // checkSilence measures from, moves only for an accepted phone.
        if (helloAccepted_) {
            lastHeardNs_ = now();
            if (fastPath_) fastPath_->controlData();
        }
        ControlStreamDecoder::Output output = controlDecoder_.feed(*data);
        data.reset();
        // Taken once, before any message of this chunk runs. If the chunk holds a hello and more
        // behind it, the whole chunk is judged by the state before that hello, even when the hello
        // is accepted halfway through the loop.
        const bool trusted = helloAccepted_;
        for (const std::string& text : output.skipped) {
            // Before the hello is accepted any fault ends the connection.
            log("control_decode_error",
                {{"error", LogText::clip(text, 300)}, {"skipped", trusted && !output.fatal}});
        }
        if (output.fatal) {
            ControlStreamDecoder::DecodeError fatal{*output.fatal};
            log("control_decode_error", {{"error", fatal.description()}});
        }
        // This consumes `output`, so the decode errors have to be logged above it. The flag
        // decides how faults are treated: before acceptance they close the connection.
        ControlStreamDecoder::Usable usable = std::move(output).usableMessages(trusted);
        for (const ControlMessage& message : usable.messages) {
            // A refused hello discards what came with it; a bye may have ended the session.
            if (controlRejected_ || connection != control_) break;
            handleControlMessage(message, connection);
        }
        // A handler in the loop may have ended the session. Going on would end it a second time
        // below, or arm another read on a connection that is no longer the current one.
        if (connection != control_) return;
        if (usable.close) {
            connection->cancel();
            return;
        }
    }
    // The peer closed its side. The session ends with no farewell message, and the reason carries
    // the error text if there was one, otherwise "control_closed".
    if (complete) {
        endReceiverSession(error ? "control_error: " + error->description() : "control_closed",
                           std::nullopt);
        return;
    }
    if (error) {
        endReceiverSession("control_error: " + error->description(), std::nullopt);
        return;
    }
    readControl(connection);
}

// Counts input that comes before the video path is up and logs it at most about once a minute. The
// first event logs at once with count 1; if 20 more follow within the minute they are only
// counted, and the next one after it logs count 21. Pointer and keyboard share the counter, so
// `kind` names just the event that triggered the log.
void StreamServer::earlyInput(std::string_view kind) {
    ++earlyPointers_;
    std::uint64_t nowNs = now();
    if (lastEarlyPointerLogNs_ == 0 || elapsedNs(nowNs, lastEarlyPointerLogNs_) > 60'000'000'000) {
        log("control_pointer_early", {{"kind", std::string(kind)}, {"count", earlyPointers_}});
        lastEarlyPointerLogNs_ = nowNs;
        earlyPointers_ = 0;
    }
}

void StreamServer::handleControlMessage(const ControlMessage& message,
                                        const ConnectionPtr& connection) {
    using Kind = ControlMessage::Kind;
    // Until the hello is accepted only a hello or a bye has an effect. Other kinds are logged and
    // dropped, so no input, settings or unpair request reaches the owner from a phone that has not
    // been accepted.
    if (!helloAccepted_) {
        switch (message.kind()) {
            case Kind::hello:
                handleHello(message.payload<HelloMessage>(), connection);
                return;
            case Kind::bye:
                endReceiverSession("bye", std::nullopt);
                return;
            default:
                log("control_before_hello", {{"kind", std::string(message.kindName())}});
                return;
        }
    }
    switch (message.kind()) {
        // A hello may come again on an accepted connection and takes the same path as the first,
        // so handleHello must cope with a running session.
        case Kind::hello:
            handleHello(message.payload<HelloMessage>(), connection);
            return;
        case Kind::keyframeRequest:
            log("keyframe_request", {{"reason", LogText::clip(message.text(), 64)}});
            // The sender is held weakly. The lock keeps it alive across both calls, and with no
            // sender the request is just logged.
            if (auto sender = videoSender_.get().lock()) {
                sender->requestKeyframe();
                sender->resendLastFrame(150);
            }
            return;
        case Kind::receiverStats: {
            const auto& stats = message.payload<ReceiverStatsMessage>();
            if (fastPath_) fastPath_->receiverStats(stats);
            // The echo goes back unchanged, and only to a phone that both sent one and announced
            // the feature; sendControl itself does not check features.
            if (stats.echo &&
                receiverFeatures_.contains(std::string(ProtocolFeature::controlEcho))) {
                sendControl(ControlMessage::controlEcho(ControlEchoMessage{*stats.echo}),
                            connection);
            }
            return;
        }
        case Kind::frameReports:
            if (fastPath_) fastPath_->frameReports(message.payload<std::vector<FrameReport>>());
            return;
        case Kind::receiverEvent:
            if (fastPath_) fastPath_->receiverEvent(message.payload<ReceiverEventMessage>());
            return;
        case Kind::displayGeometry: {
            const auto& geometry = message.payload<DisplayGeometryMessage>();
            log("control_geometry", geometryFields(geometry));
            if (events_) events_->displayGeometry(geometry);
            return;
        }
        case Kind::disconnect: {
            const std::string& reason = message.payload<DisconnectMessage>().reason;
            log("receiver_disconnect", {{"reason", LogText::clip(reason, 32)}});
            // Only notes that the person closed it on the phone. The session is not ended here;
            // that is left to a bye, a close or a time-out.
            if (reason == "receiverUser") receiverClosedByUser_ = true;
            return;
        }
        case Kind::sessionSettings: {
            const auto& settings = message.payload<SessionSettingsMessage>();
            log("receiver_settings_request", {{"quality", rawOrNull(settings.quality)}});
            if (events_) events_->receiverSettings(settings);
            return;
        }
        case Kind::pointer: {
            const auto& pointer = message.payload<PointerEventMessage>();
            // Input counts only once the video path is ready; earlier events are tallied, not kept
            // for later.
            if (!hasReceiver_.get()) {
                earlyInput(json::enumName(pointer.kind));
                return;
            }
            if (fastPath_) fastPath_->pointer(pointer);
            return;
        }
        case Kind::keyboard:
            if (!hasReceiver_.get()) {
                earlyInput("keyboard");
                return;
            }
            // The session number travels with the input, so that sendKeyboardResult can recognise
            // an answer that comes back after the session has changed.
            if (fastPath_) fastPath_->keyboard(message.payload<KeyboardInputMessage>(), sessionID_);
            return;
        case Kind::keyboardTarget:
            // Zero means that no session has been set up. Below, a message without `open` counts
            // as closed.
            if (sessionID_ == 0) return;
            if (fastPath_) {
                fastPath_->keyboardTarget(
                    message.payload<KeyboardTargetMessage>().open.value_or(false), sessionID_);
            }
            return;
        case Kind::unpairDevice:
            // The id comes from the accepted device and not from the message, so a phone can ask
            // to unpair only itself.
            if (!acceptedDevice_) {
                log("receiver_unpair_ignored");
                return;
            }
            log("receiver_unpair", {{"device", LogText::clip(acceptedDevice_->id, 64)}});
            if (events_) events_->receiverUnpair(acceptedDevice_->id);
            return;
        case Kind::wakeDisplay:
            if (hasReceiver_.get() && events_) events_->wakeDisplay();
            return;
        case Kind::bye:
            endReceiverSession("bye", std::nullopt);
            return;
        case Kind::pairRequest:
        case Kind::pairGrant:
        case Kind::pairDeclined:
        case Kind::pairReceived:
            log("control_unexpected", {{"kind", "pair"}});
            return;
        // These are kinds this side sends to the phone, so they are ignored when received. The
        // switch has no default, which lets the compiler warn when a new kind is not handled.
        case Kind::streamConfig:
        case Kind::pause:
        case Kind::keyboardResult:
        case Kind::pointerResult:
        case Kind::controlEcho:
        case Kind::macProblemMark:
            return;
    }
}

// Runs when the wait for a hello is over. The weak reference and the comparison with `control_`
// make a timer left from an earlier connection harmless. It tests `helloSeen_`, not
// `helloAccepted_`, so a hello that arrived but is still undecided does not end here. The 5.0 is
// only logged; it does not set the delay.
void StreamServer::noHelloTimeout(const std::weak_ptr<platform::Connection>& weak) {
    ConnectionPtr connection = weak.lock();
    if (!connection || connection != control_ || helloSeen_) return;
    log("control_no_hello", {{"after_s", 5.0}});
    endReceiverSession("no_hello", std::nullopt);
}

void StreamServer::videoPathTimeout(const std::weak_ptr<platform::Connection>& weak,
                                    std::uint32_t session) {
    ConnectionPtr connection = weak.lock();
    // The session is compared as well as the connection, because one connection can go on to a new
    // session after a repeated hello; a timer of session 3 must not end session 4.
    if (!connection || connection != control_ || session != sessionID_) return;
    if (hasReceiver_.get()) return;
    log("video_path_timeout", {{"after_s", 10.0}, {"session", static_cast<std::int64_t>(session)}});
    endReceiverSession("video_path_timeout", ControlMessage::bye());
}

void StreamServer::tick() {
    onQueue([](StreamServer& self) {
        // Checks the phone's device again on each tick, but only while an accepted phone is
        // connected; otherwise the tick does nothing.
        if (self.control_ && self.helloAccepted_) self.revalidateDevice("tick");
    });
}

}  // namespace duvela
