// Admitting a phone that the stream server accepted: whether its device may be served at all,
// whether it returns over the path it used before (so the network rate it learned still holds),
// whether it comes back after its lingering chain was torn down, and whether its chain is kept,
// built or rebuilt. Pure rules on the engine's facts.
#pragma once

#include <optional>
#include <string>

#include "DuvelaMacCore/Engine/RefreshPlan.h"
#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

// The parts of a phone's record that say who it is and how it is reached.
struct ReceiverPath {
    std::optional<std::string> deviceID;
    std::string clientName;
    ConnectionRoute route = ConnectionRoute::other;
    std::optional<std::string> interfaceName;

    template <class Peer>
    static ReceiverPath of(const Peer& peer) {
        return {peer.deviceID, peer.clientName, peer.route, peer.interfaceName};
    }

    // The same phone (the same device, or without device ids the same name) over the same route
    // and interface; never without a current phone.
    static bool isSame(const std::optional<ReceiverPath>& current, const ReceiverPath& next);

    friend bool operator==(const ReceiverPath&, const ReceiverPath&) = default;
};

namespace ReceiverAdmission {

// The device verifier's answer for the phone's device, without the secret it carries.
enum class DeviceAnswer { known, removed, unknown };

enum class Verdict {
    admit,
    // A device the verifier does not know (any more): the stream server drops that device.
    revoke,
    // No device verifier, or a phone without a verified device id: refused outright.
    refuseUnverified,
};

// `answer` is absent when the verifier was not asked (none is set, or the phone has no device
// id). Only `known` admits; `allowUnverified` (tests only) admits an unchecked phone.
Verdict verdict(bool verifierSet, bool hasDeviceID, std::optional<DeviceAnswer> answer,
                bool allowUnverified);

// The phone comes back after its lingering chain was torn down: no chain, and its device id is
// the one whose linger expired.
bool rebuiltAfterLinger(bool hasChain, const std::optional<std::string>& lingerTornDownDevice,
                        const std::optional<std::string>& deviceID);

enum class ChainPlan { reuse, build, rebuild };
// `difference` is how the chain's refresh differs from the plan; `forceRebuild` the request of a
// refresh change made while the phone was connected.
ChainPlan chainPlan(bool liveRefreshChange, bool hasChain, RefreshPlanDifference difference,
                    bool forceRebuild);

}  // namespace ReceiverAdmission

}  // namespace duvela
