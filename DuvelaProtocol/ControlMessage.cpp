/*
 * Translates control messages between text, JSON and typed payloads, with one table giving each
 * kind's key and the name of its payload member. `decode` parses text and turns the exceptions of
 * `decodeJSON` into an error value; `encode` does the same around `encodeJSON` in the other
 * direction. `closingMessage` stands apart from this: it picks the message that ends a connection
 * from the reason and the features the phone listed.
 */
#include "DuvelaProtocol/ControlMessage.h"

#include <fmt/format.h>
#include <array>
#include <optional>

namespace duvela {

namespace {

using Kind = ControlMessage::Kind;

struct KindInfo {
    std::string_view name;
    // The one member of the kind's object: "_0" for a record, "reason" or "deviceID" for a text,
    // empty for the kinds without payload.
    std::string_view member;
};

// Indexed by the numeric value of `Kind`, so the rows must keep the order of the enumerators; a
// row out of place would give a kind another's key in both directions. A new kind needs its row
// here, a larger `kindCount` and a case in `decodeJSON`. Too few rows still compile and leave
// empty names at the end.
constexpr std::array<KindInfo, ControlMessage::kindCount> kKinds = {{
    {"hello", "_0"},
    {"streamConfig", "_0"},
    {"keyframeRequest", "reason"},
    {"receiverStats", "_0"},
    {"frameReports", "_0"},
    {"receiverEvent", "_0"},
    {"displayGeometry", "_0"},
    {"bye", ""},
    {"disconnect", "_0"},
    {"sessionSettings", "_0"},
    {"pause", "_0"},
    {"pairRequest", "_0"},
    {"pairGrant", "_0"},
    {"pairDeclined", "reason"},
    {"pointer", "_0"},
    {"keyboard", "_0"},
    {"keyboardResult", "_0"},
    {"pointerResult", "_0"},
    {"controlEcho", "_0"},
    {"keyboardTarget", "_0"},
    {"pairReceived", "deviceID"},
    {"unpairDevice", ""},
    {"wakeDisplay", ""},
    {"macProblemMark", "_0"},
}};

// `kind` must be one of the enumerators, since the index is not checked.
const KindInfo& info(Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

// The match is exact, case included, and the row's index is the kind.
std::optional<Kind> kindNamed(std::string_view name) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].name == name) return static_cast<Kind>(i);
    return std::nullopt;
}

// Meant for kinds with a payload: the others have an empty `member`, and the switch in
// `decodeJSON` builds them without calling this.
template <class T>
T decodeMember(const json::Value& object, const KindInfo& kind) {
    json::ObjectReader reader(object, kind.name);
    return reader.required<T>(kind.member);
}

}  // namespace

std::string_view ControlMessage::kindName(Kind kind) {
    return info(kind).name;
}

ControlMessage ControlMessage::decodeJSON(const json::Value& value) {
    if (!value.is_object())
        throw json::JSONDecodingFailure("expected an object for ControlMessage");
    // Members that name no kind are ignored; exactly one member must name a kind.
    std::optional<Kind> found;
    // Points into `value`, so it is usable only while the argument lives.
    const json::Value* body = nullptr;
    bool several = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (auto kind = kindNamed(it.key())) {
            // An object such as {"bye": {}, "wakeDisplay": {}} is refused instead of letting
            // member order choose, while {"bye": {}, "extra": 1} decodes as bye.
            if (found) several = true;
            found = kind;
            body = &it.value();
        }
    }
    if (!found || several)
        throw json::JSONDecodingFailure(
            "ControlMessage: type mismatch: Invalid number of keys found, expected one.");
    // Applies to kinds without payload too: {"bye": null} is refused. What the object of such a
    // kind contains is not looked at.
    if (!body->is_object())
        throw json::JSONDecodingFailure(
            fmt::format("expected an object for \"{}\"", info(*found).name));

    const KindInfo& k = info(*found);
    // Without a default case the compiler can warn when a kind has no branch here.
    switch (*found) {
        case Kind::hello:
            return hello(decodeMember<HelloMessage>(*body, k));
        case Kind::streamConfig:
            return streamConfig(decodeMember<StreamConfigMessage>(*body, k));
        case Kind::keyframeRequest:
            return keyframeRequest(decodeMember<std::string>(*body, k));
        case Kind::receiverStats:
            return receiverStats(decodeMember<ReceiverStatsMessage>(*body, k));
        case Kind::frameReports:
            return frameReports(decodeMember<std::vector<FrameReport>>(*body, k));
        case Kind::receiverEvent:
            return receiverEvent(decodeMember<ReceiverEventMessage>(*body, k));
        case Kind::displayGeometry:
            return displayGeometry(decodeMember<DisplayGeometryMessage>(*body, k));
        case Kind::bye:
            return bye();
        case Kind::disconnect:
            return disconnect(decodeMember<DisconnectMessage>(*body, k));
        case Kind::sessionSettings:
            return sessionSettings(decodeMember<SessionSettingsMessage>(*body, k));
        case Kind::pause:
            return pause(decodeMember<PauseMessage>(*body, k));
        case Kind::pairRequest:
            return pairRequest(decodeMember<PairRequestMessage>(*body, k));
        case Kind::pairGrant:
            return pairGrant(decodeMember<PairGrantMessage>(*body, k));
        case Kind::pairDeclined:
            return pairDeclined(decodeMember<std::string>(*body, k));
        case Kind::pointer:
            return pointer(decodeMember<PointerEventMessage>(*body, k));
        case Kind::keyboard:
            return keyboard(decodeMember<KeyboardInputMessage>(*body, k));
        case Kind::keyboardResult:
            return keyboardResult(decodeMember<KeyboardResultMessage>(*body, k));
        case Kind::pointerResult:
            return pointerResult(decodeMember<PointerResultMessage>(*body, k));
        case Kind::controlEcho:
            return controlEcho(decodeMember<ControlEchoMessage>(*body, k));
        case Kind::keyboardTarget:
            return keyboardTarget(decodeMember<KeyboardTargetMessage>(*body, k));
        case Kind::pairReceived:
            return pairReceived(decodeMember<std::string>(*body, k));
        case Kind::unpairDevice:
            return unpairDevice();
        case Kind::wakeDisplay:
            return wakeDisplay();
        case Kind::macProblemMark:
            return macProblemMark(decodeMember<MacProblemMarkMessage>(*body, k));
    }
    throw json::JSONDecodingFailure("unknown ControlMessage kind");
}

json::Value ControlMessage::encodeJSON() const {
    const KindInfo& k = info(kind_);
    json::Value body = json::Value::object();
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // A kind without payload holds `monostate` and leaves `body` an empty object, giving
            // {"bye": {}}, the form that `decodeJSON` insists on.
            if constexpr (!std::is_same_v<T, std::monostate>)
                body[std::string(k.member)] = json::Coding<T>::encode(payload);
        },
        *payload_);
    json::Value message = json::Value::object();
    message[std::string(k.name)] = std::move(body);
    return message;
}

std::expected<ControlMessage, ControlMessage::DecodeError> ControlMessage::decode(
    std::string_view jsonText) {
    std::string parseError;
    auto value = json::parse(jsonText, &parseError);
    if (!value) return std::unexpected(DecodeError{std::move(parseError)});
    // Both the decoders' own failures and the JSON value type's exceptions become a `DecodeError`,
    // so a caller sees bad content as a value. Exceptions of other types pass through.
    try {
        return decodeJSON(*value);
    } catch (const json::JSONDecodingFailure& e) {
        return std::unexpected(DecodeError{e.what()});
    } catch (const json::Value::exception& e) {
        return std::unexpected(DecodeError{e.what()});
    }
}

std::expected<std::string, ControlMessage::EncodeError> ControlMessage::encode() const {
    // The `try` covers building the JSON as well as writing it, because `encodeJSON` can throw
    // this failure too.
    try {
        return json::writeCompact(encodeJSON());
    } catch (const json::JSONEncodingFailure& e) {
        return std::unexpected(EncodeError{e.what()});
    }
}

ControlMessage closingMessage(std::string_view reason,
                              const std::optional<std::vector<std::string>>& phoneFeatures) {
    using ProtocolFeature::listed;
    std::string_view sent = reason;
    // Substitution comes before the permission test, which judges the reason actually sent. With
    // "macRemoved", a phone that listed only the `macDisconnect` feature gets a disconnect with
    // "deviceRemoved"; one that listed only `macRemoved` keeps the reason but gets `bye`.
    if (sent == DisconnectMessage::macRemoved &&
        !listed(phoneFeatures, ProtocolFeature::macRemoved))
        sent = DisconnectMessage::deviceRemoved;
    if (sent == DisconnectMessage::deviceNotVerified &&
        !listed(phoneFeatures, ProtocolFeature::deviceNotVerified))
        sent = DisconnectMessage::deviceRemoved;
    // The relaunch reason depends on its own feature alone: a phone that listed only
    // `macDisconnect` gets `bye` for it.
    const bool mayReceive = sent == DisconnectMessage::macRelaunch
                                ? listed(phoneFeatures, ProtocolFeature::macRelaunch)
                                : listed(phoneFeatures, ProtocolFeature::macDisconnect);
    if (!mayReceive) return ControlMessage::bye();
    // `sent` is a view of text it does not own, so the message takes a copy.
    return ControlMessage::disconnect({.reason = std::string(sent)});
}

}  // namespace duvela
