/*
 * Decides by set comparison whether a running listener accepts the right keys. `applied` reduces
 * keys to identities, and `needsRestart` weighs the running set against the needed one.
 */
#include "DuvelaMacCore/Trust/LinkKeyPlan.h"

#include <algorithm>

#include "DuvelaCommon/SecureTransport.h"

namespace duvela::LinkKeyPlan {

bool sharedNeeded(const std::vector<std::string>& ids,
                  const std::set<std::string>& linkKeyDevices) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return !linkKeyDevices.contains(id); });
}

Applied applied(bool shared, const std::vector<Bytes>& linkKeys) {
    Applied result{shared, {}};
    for (const auto& key : linkKeys) result.identities.insert(SecureTransport::linkIdentity(key));
    return result;
}

bool needsRestart(const std::optional<Applied>& running, bool neededShared,
                  const std::set<std::string>& neededIdentities,
                  const std::set<std::string>& ownIdentities) {
    if (!running) return false;
    if (running->shared != neededShared) return true;
    const auto& live = running->identities;
    // `std::includes` relies on both ranges being sorted, which std::set guarantees. This
    // direction finds a live identity that is no longer needed.
    if (!std::includes(neededIdentities.begin(), neededIdentities.end(), live.begin(), live.end()))
        return true;
    if (!std::includes(live.begin(), live.end(), ownIdentities.begin(), ownIdentities.end()))
        return true;
    auto beyondOwn = [&](const std::set<std::string>& identities) {
        return std::any_of(identities.begin(), identities.end(),
                           [&](const std::string& i) { return !ownIdentities.contains(i); });
    };
    // With own {a} and needed {a, s1, s2}, live {a, s1} keeps running although s2 is not accepted
    // yet, while live {a} restarts to gain a spare.
    if (beyondOwn(live)) return false;  // a live spare is enough
    return beyondOwn(neededIdentities);
}

}  // namespace duvela::LinkKeyPlan
