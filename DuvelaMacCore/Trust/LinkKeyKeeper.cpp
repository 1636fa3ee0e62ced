/*
 * Works out which keys a listener should accept: the secrets of the given phones, a pool of spare
 * keys for phones still to be paired, and the shared key while some phone needs it. The pool is
 * the state that links the methods: it is topped up before a key set is built or a spare is
 * granted, and a granted spare leaves it. The restart decision compares the set wanted now with
 * the one the running listener was started with.
 */
#include "DuvelaMacCore/Trust/LinkKeyKeeper.h"

#include <algorithm>

#include "DuvelaCommon/SecureTransport.h"

namespace duvela {

std::pair<std::vector<Bytes>, std::set<std::string>> LinkKeyKeeper::ownKeys(
    const std::vector<std::string>& ids) const {
    std::vector<Bytes> secrets;
    std::set<std::string> identities;
    for (const auto& id : ids) {
        if (auto secret = store_.deviceSecret(id)) {
            // The identity is taken before the secret is moved away on the next line.
            identities.insert(SecureTransport::linkIdentity(*secret));
            secrets.push_back(std::move(*secret));
        }
    }
    return {std::move(secrets), std::move(identities)};
}

void LinkKeyKeeper::refill(const std::set<std::string>& ownIdentities) {
    // A spare that has since become a phone's own secret leaves the pool here, so it can't be
    // granted to a second phone.
    std::erase_if(spares_, [&](const Bytes& key) {
        return key.size() != keyLength ||
               ownIdentities.contains(SecureTransport::linkIdentity(key));
    });
    // The attempt limit ends the loop when new keys keep coming back unusable, so the pool may
    // stay short or even empty.
    for (int attempt = 0; spares_.size() < poolSize && attempt < refillAttempts; ++attempt) {
        Bytes key = store_.newKey();
        if (key.size() != keyLength || ownIdentities.contains(SecureTransport::linkIdentity(key)) ||
            std::find(spares_.begin(), spares_.end(), key) != spares_.end())
            continue;
        spares_.push_back(std::move(key));
    }
}

bool LinkKeyKeeper::anySpareIn(const std::set<std::string>& identities) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const Bytes& key) {
        return identities.contains(SecureTransport::linkIdentity(key));
    });
}

std::optional<LinkKeyKeeper::ListenSet> LinkKeyKeeper::listenSet(
    const std::vector<std::string>& ids) {
    ListenSet result;
    if (LinkKeyPlan::sharedNeeded(ids, store_.linkKeyDevices())) {
        result.shared = store_.sharedKey();
        if (!result.shared) return std::nullopt;
        // Clearing the mark lets a later call rotate the shared key once no phone needs it any
        // more.
        store_.setSharedRetired(false);
    } else if (!store_.sharedRetired()) {
        // The rotated key is never handed out: retiring makes the old key useless everywhere.
        if (store_.rotateSharedKey()) {
            result.retiredShared = true;
            store_.setSharedRetired(true);
        } else {
            // The mark stays unset, so the next call that doesn't need the shared key tries the
            // rotation again.
            result.retireFailed = true;
        }
    }
    auto [secrets, identities] = ownKeys(ids);
    refill(identities);
    result.links = std::move(secrets);
    result.links.insert(result.links.end(), spares_.begin(), spares_.end());
    // With neither a shared key nor a link key there is nothing to listen with.
    if (!result.shared && result.links.empty()) return std::nullopt;
    result.applied = LinkKeyPlan::applied(result.shared.has_value(), result.links);
    return result;
}

// Describes the set listenSet would build, without fetching or rotating the shared key. It still
// refills the pool, so the spares counted here are those a following listenSet would use.
std::pair<LinkKeyPlan::Applied, std::set<std::string>> LinkKeyKeeper::applied(
    const std::vector<std::string>& ids) {
    auto [secrets, identities] = ownKeys(ids);
    refill(identities);
    secrets.insert(secrets.end(), spares_.begin(), spares_.end());
    const bool shared = LinkKeyPlan::sharedNeeded(ids, store_.linkKeyDevices());
    return {LinkKeyPlan::applied(shared, secrets), std::move(identities)};
}

std::optional<LinkKeyKeeper::Grant> LinkKeyKeeper::grant(
    const std::optional<LinkKeyPlan::Applied>& running, const std::vector<std::string>& ids) {
    refill(ownKeys(ids).second);
    // A spare the running listener already accepts is preferred, since the phone can then connect
    // without a restart.
    if (running) {
        for (auto it = spares_.begin(); it != spares_.end(); ++it) {
            if (!running->identities.contains(SecureTransport::linkIdentity(*it))) continue;
            Grant grant{Grant::Kind::inListener, std::move(*it)};
            // The key was moved out above, so its emptied place has to leave the pool before
            // returning.
            spares_.erase(it);
            return grant;
        }
    }
    if (spares_.empty()) return std::nullopt;
    Grant grant{Grant::Kind::notInListener, std::move(spares_.front())};
    spares_.erase(spares_.begin());
    return grant;
}

bool LinkKeyKeeper::listenerReadyForGrant(
    bool linkKeyGrant, const std::optional<LinkKeyPlan::Applied>& running) const {
    if (!linkKeyGrant) return true;
    if (!running) return false;
    return anySpareIn(running->identities);
}

bool LinkKeyKeeper::needsRestart(const std::optional<LinkKeyPlan::Applied>& running,
                                 const std::vector<std::string>& ids, bool idle,
                                 bool pairingScreenOpen, bool afterGrant) {
    if (!running || !idle) return false;
    // This refills the pool first, so the spare checks below see fresh keys too, which the running
    // listener doesn't know.
    auto [needed, own] = applied(ids);
    const bool verdict = LinkKeyPlan::needsRestart(running, needed.shared, needed.identities, own);
    if (!pairingScreenOpen) return verdict;
    // While a pairing screen is open the listener restarts only when the next phone would find
    // no key it already accepts.
    if (!afterGrant || !verdict) return false;
    // A newly needed shared key forces the restart even if a spare is still live, because the
    // running listener doesn't accept that key.
    if (needed.shared && !running->shared) return true;
    // If the listener started with two spares and one was granted, the other still matches and the
    // restart waits; once neither is left in the pool, it goes ahead.
    return !anySpareIn(running->identities);
}

bool LinkKeyKeeper::hasLiveSpare(
    const std::optional<std::set<std::string>>& runningIdentities) const {
    return runningIdentities && anySpareIn(*runningIdentities);
}

void LinkKeyKeeper::returnSpare(const Bytes& key) {
    if (key.size() != keyLength || std::find(spares_.begin(), spares_.end(), key) != spares_.end())
        return;
    // Placed in front, the returned key is the first that grant considers. The pool may then
    // exceed its target size, in which case refill adds nothing.
    spares_.insert(spares_.begin(), key);
}

}  // namespace duvela
