// The feature names each side lists in the `features` of its hello, stream configuration or pair
// request. A side tests a received list for the names it knows, so a name is only ever compared as
// text; an unknown name in a peer's list is simply not acted on.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::ProtocolFeature {

inline constexpr std::string_view directConnect = "directConnect";
inline constexpr std::string_view displayGeometry = "displayGeometry";
inline constexpr std::string_view inputFreshness = "inputFreshness";
inline constexpr std::string_view pointerInput = "pointerInput";
inline constexpr std::string_view pointerResult = "pointerResult";
inline constexpr std::string_view pointerReturn = "pointerReturn";
inline constexpr std::string_view pointerTrackpad = "pointerTrackpad";
inline constexpr std::string_view pointerHover = "pointerHover";
inline constexpr std::string_view pointerHoverReturn = "pointerHoverReturn";
inline constexpr std::string_view touchWanted = "touchWanted";
inline constexpr std::string_view keyboardInput = "keyboardInput";
inline constexpr std::string_view keyboardResult = "keyboardResult";
inline constexpr std::string_view keyboardAck = "keyboardAck";
inline constexpr std::string_view keyboardTarget = "keyboardTarget";
inline constexpr std::string_view keyboardGuard = "keyboardGuard";
inline constexpr std::string_view controlEcho = "controlEcho";
inline constexpr std::string_view sessionSettings = "sessionSettings";
inline constexpr std::string_view pauseNotice = "pauseNotice";
inline constexpr std::string_view macDisconnect = "macDisconnect";
inline constexpr std::string_view receiverDisconnect = "receiverDisconnect";
inline constexpr std::string_view deviceNotVerified = "deviceNotVerified";
inline constexpr std::string_view macRelaunch = "macRelaunch";
inline constexpr std::string_view macRemoved = "macRemoved";
inline constexpr std::string_view viewOnlyNotice = "viewOnlyNotice";
inline constexpr std::string_view highFrameRate = "highFrameRate";
inline constexpr std::string_view wakeDisplay = "wakeDisplay";
inline constexpr std::string_view placementRequest = "placementRequest";
inline constexpr std::string_view frameReports = "frameReports";
inline constexpr std::string_view multiStream = "multiStream";
inline constexpr std::string_view nativeTextSize = "nativeTextSize";
inline constexpr std::string_view macProblemMark = "macProblemMark";
inline constexpr std::string_view pairReceipt = "pairReceipt";
inline constexpr std::string_view macProof = "macProof";
inline constexpr std::string_view remoteUnpair = "remoteUnpair";
inline constexpr std::string_view linkKey = "linkKey";

inline constexpr std::array<std::string_view, 35> all = {
    directConnect,     displayGeometry,  inputFreshness, pointerInput,       pointerResult,
    pointerReturn,     pointerTrackpad,  pointerHover,   pointerHoverReturn, touchWanted,
    keyboardInput,     keyboardResult,   keyboardAck,    keyboardTarget,     keyboardGuard,
    controlEcho,       sessionSettings,  pauseNotice,    macDisconnect,      receiverDisconnect,
    deviceNotVerified, macRelaunch,      macRemoved,     viewOnlyNotice,     highFrameRate,
    wakeDisplay,       placementRequest, frameReports,   multiStream,        nativeTextSize,
    macProblemMark,    pairReceipt,      macProof,       remoteUnpair,       linkKey,
};

// A fixed list of session-control names that the protocol module keeps as one constant; nothing on
// this side reads it, but both ends agree on its content and order.
inline constexpr std::array<std::string_view, 8> sessionControlNames = {
    macDisconnect, sessionSettings, pauseNotice, deviceNotVerified,
    multiStream,   nativeTextSize,  macRelaunch, keyboardResult,
};

// Whether a peer's list (absent means none) names `feature`.
inline bool listed(const std::optional<std::vector<std::string>>& features,
                   std::string_view feature) {
    return features && std::find(features->begin(), features->end(), feature) != features->end();
}

}  // namespace duvela::ProtocolFeature
