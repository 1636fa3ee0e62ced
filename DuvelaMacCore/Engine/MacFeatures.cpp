/*
 * Builds the lists of feature names and hosts that go into a stream configuration.
 */
#include "DuvelaMacCore/Engine/MacFeatures.h"

#include "DuvelaProtocol/ProtocolFeature.h"

namespace duvela::MacFeatures {

namespace F = ProtocolFeature;

// The array's size is part of its declared type in the header too, so adding a name means changing
// 19 in both places.
const std::array<std::string_view, 19> announced = {
    F::displayGeometry, F::sessionSettings, F::receiverDisconnect, F::placementRequest,
    F::pointerInput,    F::nativeTextSize,  F::pointerReturn,      F::pointerTrackpad,
    F::pointerHover,    F::keyboardInput,   F::keyboardAck,        F::pointerHoverReturn,
    F::inputFreshness,  F::controlEcho,     F::keyboardTarget,     F::keyboardGuard,
    F::remoteUnpair,    F::wakeDisplay,     F::directConnect,
};

// Optional names go after the fixed ones, so with both flags set the list has 21 entries.
std::vector<std::string> forStreamConfig(bool logRemoteFrames, bool hasLinkSecrets) {
    std::vector<std::string> names(announced.begin(), announced.end());
    if (logRemoteFrames) names.emplace_back(F::frameReports);
    if (hasLinkSecrets) names.emplace_back(F::linkKey);
    return names;
}

std::optional<std::vector<std::string>> hostsForStreamConfig(std::vector<std::string> hosts) {
    if (hosts.empty()) return std::nullopt;
    // Keeps the front of the list, so the caller's order decides which hosts survive.
    if (hosts.size() > 4) hosts.resize(4);
    return hosts;
}

}  // namespace duvela::MacFeatures
