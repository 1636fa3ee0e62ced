/*
 * Reads the stored nickname dictionary into a bounded map, computes changed copies of it and
 * writes the result back. The functions that build a new dictionary leave their input alone and
 * return none when nothing would change, so a caller can skip the save. Text is cleaned on load
 * and when a single name is set; saving writes the map as given.
 */
#include "DuvelaMacCore/Trust/DeviceNicknames.h"

#include "DuvelaProtocol/DisplayText.h"

namespace duvela::DeviceNicknames {

Nicknames load(const platform::SettingsStore& settings) {
    Nicknames nicknames;
    auto stored = settings.value(key);
    if (!stored || !stored->asDictionary()) return nicknames;
    for (const auto& [id, value] : *stored->asDictionary()) {
        // Counts accepted entries, so skipped ones use up none of the 256 places.
        if (nicknames.size() >= maxEntries) break;
        const std::string* text = value.asString();
        if (!text || id.empty() || id.size() > maxIDLength) continue;
        if (auto nickname = normalized(*text)) nicknames.emplace(id, std::move(*nickname));
    }
    return nicknames;
}

std::expected<void, platform::SettingsError> store(
    const std::map<std::string, std::optional<std::string>>& changes,
    platform::SettingsStore& settings) {
    // Starting from a fresh load means entries that load skips are also gone from the settings
    // after the next write.
    auto stored = load(settings);
    const auto before = stored;
    for (const auto& [id, nickname] : changes) {
        if (!nickname)
            stored.erase(id);
        else if (stored.contains(id) || stored.size() < maxEntries)
            stored.insert_or_assign(id, *nickname);
    }
    // Without a difference the settings are not written and the call succeeds.
    if (stored == before) return {};
    return save(stored, settings);
}

std::expected<void, platform::SettingsError> save(const Nicknames& nicknames,
                                                  platform::SettingsStore& settings) {
    if (nicknames.empty()) return settings.remove(key);
    platform::SettingValue::Dictionary dictionary;
    for (const auto& [id, nickname] : nicknames) dictionary.emplace(id, nickname);
    return settings.set(key, std::move(dictionary));
}

std::optional<std::string> normalized(std::string_view name) {
    std::string cleaned = DisplayText::clean(name, maxLength, "");
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::optional<Nicknames> setting(const Nicknames& nicknames, const std::string& id,
                                 std::string_view name, const std::set<std::string>& pairedIDs) {
    if (!pairedIDs.contains(id) || id.size() > maxIDLength) return std::nullopt;
    const std::optional<std::string> nickname = normalized(name);
    auto current = nicknames.find(id);
    if (current == nicknames.end() && !nickname) return std::nullopt;
    if (current == nicknames.end() && nicknames.size() >= maxEntries) return std::nullopt;
    // An empty optional never equals a string, so clearing an existing nickname gets past this
    // check and reaches the erase below.
    if (current != nicknames.end() && nickname == current->second) return std::nullopt;
    Nicknames changed = nicknames;
    if (nickname)
        changed[id] = *nickname;
    else
        changed.erase(id);
    return changed;
}

std::optional<Nicknames> keepingOnly(const Nicknames& nicknames, const std::set<std::string>& ids) {
    Nicknames kept;
    for (const auto& [id, nickname] : nicknames)
        if (ids.contains(id)) kept.emplace(id, nickname);
    // What was kept is a subset of the input, so equal sizes mean equal contents.
    if (kept.size() == nicknames.size()) return std::nullopt;
    return kept;
}

std::optional<Nicknames> moving(const Nicknames& nicknames, const std::string& oldID,
                                const std::string& newID) {
    auto found = nicknames.find(oldID);
    if (found == nicknames.end() || newID.size() > maxIDLength) return std::nullopt;
    // Replacing the new id's own nickname needs no free place; adding one does, because the old
    // entry remains.
    if (!nicknames.contains(newID) && nicknames.size() >= maxEntries) return std::nullopt;
    Nicknames moved = nicknames;
    moved[newID] = found->second;
    return moved;
}

}  // namespace duvela::DeviceNicknames
