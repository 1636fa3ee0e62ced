/*
 * Keeps secrets, listed ids and removed ids in one locked state, so each change to the three is
 * seen as a whole. A lookup answers from the cache, or reloads outside the lock and checks the
 * state again before it keeps the value. Removal outranks both a cached and a reloaded secret.
 */
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"

namespace duvela {

void DeviceSecretCache::store(const std::string& id, const std::optional<Bytes>& secret) {
    state_.withLock([&](State& state) {
        if (secret) {
            state.secrets[id] = *secret;
            state.listed.insert(id);
        } else {
            // The id stays listed if it was, so the next lookup may reload the secret; drop is
            // what stops that.
            state.secrets.erase(id);
        }
    });
}

void DeviceSecretCache::replaceAll(std::map<std::string, Bytes> secrets,
                                   std::set<std::string> listed, std::set<std::string> removed) {
    state_.set(State{std::move(secrets), std::move(listed), std::move(removed)});
}

void DeviceSecretCache::merge(const std::map<std::string, Bytes>& secrets,
                              std::set<std::string> listed, const std::set<std::string>& removed) {
    state_.withLock([&](State& state) {
        // The removed ids are joined before `listed` is filtered, so removals from the read and
        // from this run both apply. Say A is cached, C was removed and the read lists A, B and C:
        // A keeps its cached secret, B takes the one read, and C stays out.
        state.removed.insert(removed.begin(), removed.end());
        std::erase_if(listed, [&](const std::string& id) { return state.removed.contains(id); });
        std::erase_if(state.secrets,
                      [&](const auto& entry) { return !listed.contains(entry.first); });
        for (const auto& id : listed)
            if (auto found = secrets.find(id); found != secrets.end())
                state.secrets.try_emplace(id, found->second);
        state.listed = std::move(listed);
    });
}

void DeviceSecretCache::drop(const std::string& id) {
    state_.withLock([&](State& state) {
        state.secrets.erase(id);
        state.listed.erase(id);
    });
}

void DeviceSecretCache::forget(const std::string& id) {
    state_.withLock([&](State& state) {
        state.secrets.erase(id);
        state.listed.erase(id);
        state.removed.insert(id);
    });
}

std::optional<Bytes> DeviceSecretCache::secret(const std::string& id) {
    struct Look {
        std::optional<Bytes> cached;
        bool listed = false;
        bool removed = false;
    };
    // The copy taken here lets the decisions and the slow reload below run without the lock.
    const Look look = state_.withLock([&](State& state) {
        Look l;
        if (auto found = state.secrets.find(id); found != state.secrets.end())
            l.cached = found->second;
        l.listed = state.listed.contains(id);
        l.removed = state.removed.contains(id);
        return l;
    });
    if (look.removed) return std::nullopt;
    if (look.cached) return look.cached;
    if (!look.listed) return std::nullopt;

    std::optional<Bytes> reloaded = reload_(id);
    // A reloaded value of any other length, 31 bytes for example, counts as none and is not
    // cached, so the next lookup tries again.
    if (!reloaded || reloaded->size() != secretLength) return std::nullopt;
    return state_.withLock([&](State& state) -> std::optional<Bytes> {
        if (state.removed.contains(id) || !state.listed.contains(id)) return std::nullopt;
        // Another thread may have stored or reloaded the secret meanwhile; its value is returned
        // so that both callers agree.
        if (auto found = state.secrets.find(id); found != state.secrets.end()) return found->second;
        state.secrets[id] = *reloaded;
        return reloaded;
    });
}

std::optional<Bytes> DeviceSecretCache::cached(const std::string& id) const {
    return state_.read([&](const State& state) -> std::optional<Bytes> {
        auto found = state.secrets.find(id);
        if (found == state.secrets.end()) return std::nullopt;
        return found->second;
    });
}

}  // namespace duvela
