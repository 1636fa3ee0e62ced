// The settings as one JSON file, by default $XDG_CONFIG_HOME/duvela/settings.json
// (~/.config/duvela/settings.json). Each value is written with its kind, so bytes stay bytes:
//   {"format":1,"values":{"pairingFormat":{"integer":2},"pairedDevices":{"data":"W10="}}}
// Every change rewrites the whole file through a temporary file in the same folder that is
// synced and then renamed over the old one, so a crash or a kill at any moment leaves either the
// old file or the new one, never a mix. The folder is private to the user (0700), the file too
// (0600).
//
// A file that cannot be read as settings is never silently replaced by defaults: `open` moves it
// aside under a new name in the same folder, reports where, and starts empty.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Settings/SettingsStore.h"

namespace duvela::platform {

class FileSettingsStore final : public SettingsStore {
  public:
    static constexpr std::string_view fileName = "settings.json";

    // A file that did not parse, and where it went.
    struct SetAside {
        std::filesystem::path movedTo;
        std::string reason;
    };
    struct Opened {
        std::shared_ptr<FileSettingsStore> store;
        std::optional<SetAside> setAside;
    };

    static std::filesystem::path defaultPath();

    // Reads the file (none yet is an empty store). Fails when the folder cannot be made, the file
    // cannot be read, or an unreadable file cannot be moved aside.
    static std::expected<Opened, SettingsError> open(const std::filesystem::path& path);

    std::optional<SettingValue> value(std::string_view key) const override;
    std::expected<void, SettingsError> set(std::string_view key, SettingValue value) override;
    std::expected<void, SettingsError> remove(std::string_view key) override;

    const std::filesystem::path& path() const { return path_; }

    // The file's text for a set of values, and the values of a file's text (none when the text
    // is not a settings file, with the reason).
    static std::string encode(const SettingValue::Dictionary& values);
    static std::expected<SettingValue::Dictionary, std::string> decode(std::string_view text);

  private:
    FileSettingsStore(std::filesystem::path path, SettingValue::Dictionary values);
    std::expected<void, SettingsError> writeLocked();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    SettingValue::Dictionary values_;
    // The file lags behind the values after a failed write.
    bool dirty_ = false;
};

}  // namespace duvela::platform
