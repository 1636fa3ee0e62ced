// The names the user gives paired phones: one dictionary of device id to nickname, stored under
// the settings key "deviceNicknames" (absent when there are none). Pure operations on the
// dictionary, plus loading and saving it; main thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Settings/SettingsStore.h"

namespace duvela::DeviceNicknames {

inline constexpr std::string_view key = "deviceNicknames";
inline constexpr int maxLength = 32;
// What the dictionary may hold: far more than the phones one computer keeps paired, and small
// enough that the settings file always stays readable.
inline constexpr std::size_t maxEntries = 256;
inline constexpr std::size_t maxIDLength = 128;

using Nicknames = std::map<std::string, std::string>;

// Entries that are not texts, or beyond the bounds above, are skipped; absent or unreadable is
// empty.
Nicknames load(const platform::SettingsStore& settings);
// An empty dictionary removes the key.
std::expected<void, platform::SettingsError> save(const Nicknames& nicknames,
                                                  platform::SettingsStore& settings);
// Changes what is stored for the phones in `changes` only (none removes a phone's entry), on top
// of the dictionary as it is stored now; every other entry stays as it is.
std::expected<void, platform::SettingsError> store(
    const std::map<std::string, std::optional<std::string>>& changes,
    platform::SettingsStore& settings);

// One line of at most 32 characters; none when nothing visible is left.
std::optional<std::string> normalized(std::string_view name);

// The changed dictionaries; none when there is nothing to change.
std::optional<Nicknames> setting(const Nicknames& nicknames, const std::string& id,
                                 std::string_view name, const std::set<std::string>& pairedIDs);
std::optional<Nicknames> keepingOnly(const Nicknames& nicknames, const std::set<std::string>& ids);
// The old phone's nickname also for the new phone; the old entry stays until pruned.
std::optional<Nicknames> moving(const Nicknames& nicknames, const std::string& oldID,
                                const std::string& newID);

}  // namespace duvela::DeviceNicknames
