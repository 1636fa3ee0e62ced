// The application's settings: values under text keys that survive relaunches (the paired-phone
// list, the removed-phone list, nicknames, the pairing identity and the like). Every change is
// kept in memory at once and written through; a write that fails is reported to the caller and
// the value stays set, so the next successful write carries it. Callable from any thread.
//
// The application has one `FileSettingsStore`; tests use `MemorySettingsStore`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Settings/SettingValue.h"

namespace duvela::platform {

// A failed read or write of the settings file, with the system's error number and, where the
// number alone would mislead ("a named pipe, not a regular file"), what is wrong in words.
struct SettingsError {
    int code = 0;
    std::filesystem::path path;
    std::string detail = {};
    std::string description() const;
    bool operator==(const SettingsError&) const = default;
};

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;

    virtual std::optional<SettingValue> value(std::string_view key) const = 0;
    virtual std::expected<void, SettingsError> set(std::string_view key, SettingValue value) = 0;
    // Removing a key that is not there changes nothing and writes nothing.
    virtual std::expected<void, SettingsError> remove(std::string_view key) = 0;

    // Typed reads: none when the key is absent or holds another kind of value.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<std::vector<std::string>> strings(std::string_view key) const;

    // Arrays and dictionaries nest at most this deep (a plain value is one level), so that every
    // stored value reads back from a file.
    static constexpr int maxNesting = 63;

    // Whether a value can be kept: every number finite, every text and dictionary key (and the
    // key itself) valid UTF-8, the key not empty, nested no deeper than `maxNesting`. Stores
    // refuse other values with EINVAL.
    static bool storable(std::string_view key, const SettingValue& value);
};

}  // namespace duvela::platform
