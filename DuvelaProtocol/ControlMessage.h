// The one type the control channel carries: one of 24 kinds of message, each with one payload
// record, one named text or nothing. Its JSON is an object with exactly one member named after the
// kind, e.g. {"hello": {"_0": {...}}}, {"keyframeRequest": {"reason": "..."}}, {"bye": {}}.
// Values are made with the named constructors and read through `kind()` and `payload<T>()`.
// A message is immutable: its payload lives once on the heap and copies share it, so a message is
// as cheap to move and to keep in a list as a pointer, whatever the size of its record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DuvelaProtocol/ControlEchoMessage.h"
#include "DuvelaProtocol/DisconnectMessage.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/FrameReport.h"
#include "DuvelaProtocol/HelloMessage.h"
#include "DuvelaProtocol/JSONCoding.h"
#include "DuvelaProtocol/KeyboardInputMessage.h"
#include "DuvelaProtocol/KeyboardResultMessage.h"
#include "DuvelaProtocol/KeyboardTargetMessage.h"
#include "DuvelaProtocol/MacProblemMarkMessage.h"
#include "DuvelaProtocol/PairGrantMessage.h"
#include "DuvelaProtocol/PairRequestMessage.h"
#include "DuvelaProtocol/PairingNames.h"
#include "DuvelaProtocol/PauseMessage.h"
#include "DuvelaProtocol/PointerEventMessage.h"
#include "DuvelaProtocol/PointerResultMessage.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "DuvelaProtocol/ReceiverEventMessage.h"
#include "DuvelaProtocol/ReceiverStatsMessage.h"
#include "DuvelaProtocol/SessionSettingsMessage.h"
#include "DuvelaProtocol/StreamConfigMessage.h"

namespace duvela {

class ControlMessage {
  public:
    // In the protocol's declared order.
    enum class Kind : std::uint8_t {
        hello,
        streamConfig,
        keyframeRequest,
        receiverStats,
        frameReports,
        receiverEvent,
        displayGeometry,
        bye,
        disconnect,
        sessionSettings,
        pause,
        pairRequest,
        pairGrant,
        pairDeclined,
        pointer,
        keyboard,
        keyboardResult,
        pointerResult,
        controlEcho,
        keyboardTarget,
        pairReceived,
        unpairDevice,
        wakeDisplay,
        macProblemMark,
    };
    static constexpr std::size_t kindCount = 24;

    using Payload =
        std::variant<std::monostate, std::string, HelloMessage, StreamConfigMessage,
                     ReceiverStatsMessage, std::vector<FrameReport>, ReceiverEventMessage,
                     DisplayGeometryMessage, DisconnectMessage, SessionSettingsMessage,
                     PauseMessage, PairRequestMessage, PairGrantMessage, PointerEventMessage,
                     KeyboardInputMessage, KeyboardResultMessage, PointerResultMessage,
                     ControlEchoMessage, KeyboardTargetMessage, MacProblemMarkMessage>;

    struct DecodeError {
        std::string text;  // the decoder's description; only logged
        const std::string& description() const { return text; }
        bool operator==(const DecodeError&) const = default;
    };
    struct EncodeError {
        std::string text;
        const std::string& description() const { return text; }
        bool operator==(const EncodeError&) const = default;
    };

    static ControlMessage hello(HelloMessage m) { return {Kind::hello, std::move(m)}; }
    static ControlMessage streamConfig(StreamConfigMessage m) {
        return {Kind::streamConfig, std::move(m)};
    }
    static ControlMessage keyframeRequest(std::string reason) {
        return {Kind::keyframeRequest, std::move(reason)};
    }
    static ControlMessage receiverStats(ReceiverStatsMessage m) {
        return {Kind::receiverStats, std::move(m)};
    }
    static ControlMessage frameReports(std::vector<FrameReport> reports) {
        return {Kind::frameReports, std::move(reports)};
    }
    static ControlMessage receiverEvent(ReceiverEventMessage m) {
        return {Kind::receiverEvent, std::move(m)};
    }
    static ControlMessage displayGeometry(DisplayGeometryMessage m) {
        return {Kind::displayGeometry, std::move(m)};
    }
    static ControlMessage bye() { return {Kind::bye, std::monostate{}}; }
    static ControlMessage disconnect(DisconnectMessage m) {
        return {Kind::disconnect, std::move(m)};
    }
    static ControlMessage sessionSettings(SessionSettingsMessage m) {
        return {Kind::sessionSettings, std::move(m)};
    }
    static ControlMessage pause(PauseMessage m) { return {Kind::pause, std::move(m)}; }
    static ControlMessage pairRequest(PairRequestMessage m) {
        return {Kind::pairRequest, std::move(m)};
    }
    static ControlMessage pairGrant(PairGrantMessage m) { return {Kind::pairGrant, std::move(m)}; }
    static ControlMessage pairDeclined(std::string reason) {
        return {Kind::pairDeclined, std::move(reason)};
    }
    static ControlMessage pointer(PointerEventMessage m) { return {Kind::pointer, std::move(m)}; }
    static ControlMessage keyboard(KeyboardInputMessage m) {
        return {Kind::keyboard, std::move(m)};
    }
    static ControlMessage keyboardResult(KeyboardResultMessage m) {
        return {Kind::keyboardResult, std::move(m)};
    }
    static ControlMessage pointerResult(PointerResultMessage m) {
        return {Kind::pointerResult, std::move(m)};
    }
    static ControlMessage controlEcho(ControlEchoMessage m) {
        return {Kind::controlEcho, std::move(m)};
    }
    static ControlMessage keyboardTarget(KeyboardTargetMessage m) {
        return {Kind::keyboardTarget, std::move(m)};
    }
    static ControlMessage pairReceived(std::string deviceID) {
        return {Kind::pairReceived, std::move(deviceID)};
    }
    static ControlMessage unpairDevice() { return {Kind::unpairDevice, std::monostate{}}; }
    static ControlMessage wakeDisplay() { return {Kind::wakeDisplay, std::monostate{}}; }
    static ControlMessage macProblemMark(MacProblemMarkMessage m) {
        return {Kind::macProblemMark, std::move(m)};
    }

    Kind kind() const { return kind_; }
    // The case name, the same text as the JSON key; used in log lines.
    std::string_view kindName() const { return kindName(kind_); }
    static std::string_view kindName(Kind kind);

    // The payload record of this kind; `T` must be the kind's payload type.
    template <class T>
    const T& payload() const {
        return std::get<T>(*payload_);
    }
    template <class T>
    const T* payloadIf() const {
        return std::get_if<T>(payload_.get());
    }
    // The text of keyframeRequest and pairDeclined (reason) and of pairReceived (device id).
    const std::string& text() const { return std::get<std::string>(*payload_); }
    const Payload& payloadVariant() const { return *payload_; }

    // JSON text to message; the error text is what a stream decoder records as skipped.
    static std::expected<ControlMessage, DecodeError> decode(std::string_view jsonText);
    // Message to compact JSON text; fails only on a value JSON cannot carry (a non-finite number).
    std::expected<std::string, EncodeError> encode() const;

    static ControlMessage decodeJSON(const json::Value& value);  // throws JSONDecodingFailure
    json::Value encodeJSON() const;                              // throws JSONEncodingFailure

    bool operator==(const ControlMessage& other) const {
        return kind_ == other.kind_ && (payload_ == other.payload_ || *payload_ == *other.payload_);
    }

  private:
    template <class T>
    ControlMessage(Kind kind, T&& payload)
        : kind_(kind),
          payload_(std::make_shared<const Payload>(std::in_place_type<std::decay_t<T>>,
                                                   std::forward<T>(payload))) {}

    Kind kind_;
    std::shared_ptr<const Payload> payload_;  // never null
};

// What the Mac sends to a phone it closes the connection to, given the phone's features: the
// `disconnect` with the reason, "deviceRemoved" in place of "macRemoved" or "deviceNotVerified"
// for a phone that did not list that name, or `bye` for a phone that may not receive the reason
// at all ("macRelaunch" needs "macRelaunch", every other reason "macDisconnect").
ControlMessage closingMessage(std::string_view reason,
                              const std::optional<std::vector<std::string>>& phoneFeatures);

}  // namespace duvela
