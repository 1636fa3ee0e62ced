// The settings as one JSON file, by default $XDG_CONFIG_HOME/duvela/settings.json
// (~/.config/duvela/settings.json). Each value is written with its kind, so bytes stay bytes:
//   {"format":1,"values":{"pairingFormat":{"integer":2},"pairedDevices":{"data":"W10="}}}
// Every change rewrites the whole file through a temporary file in the same folder that is
// synced and then renamed over the old one, so a crash or a kill at any moment leaves either the
// old file or the new one, never a mix. The folder is private to the user (0700), the file too
// (0600); `open` brings looser ones of the user's to these modes.
//
// More than one process may hold a store of the same file (a second `duvela`, a tool). Every
// change takes a lock on a file beside the settings (".settings.json.lock"), reads the file as
// it is now and changes only its own key in it, so no process writes back another's stale
// values. A store's own view follows the file at each of its changes, and at each read after
// another process replaced the file (a copy that hands over to another leaves it a note there).
//
// A file that cannot be read as settings is never silently replaced by defaults: `open` moves it
// aside under a new name in the same folder, reports where, and starts empty. That includes a
// regular file larger than `maxFileSize` or nested deeper than `maxFileDepth`. Anything at the
// path that is not a regular file (a folder, a device, a named pipe, a link that leads nowhere)
// is left where it is, never read, and `open` fails saying what it is. Nothing is written that
// `open` would set aside: a change that would make the file larger than `maxFileSize` fails, and
// is taken back from the store's view as well, so the later changes are written without it.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/types.h>

#include "Platform/Settings/SettingsStore.h"

namespace duvela::platform {

class FileSettingsStore final : public SettingsStore {
  public:
    static constexpr std::string_view fileName = "settings.json";
    // Far above any real settings file; a larger one is not read.
    static constexpr std::size_t maxFileSize = 16 * 1024 * 1024;
    // Arrays and objects in the file's JSON nest at most this deep.
    static constexpr int maxFileDepth = 128;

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

    // Reads the file (none yet is an empty store). Fails when the folder cannot be made or locked,
    // the file cannot be read or is not a regular file, or an unreadable file cannot be moved
    // aside.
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
    using Changes = std::map<std::string, std::optional<SettingValue>, std::less<>>;

    FileSettingsStore(std::filesystem::path path, SettingValue::Dictionary values);
    // Records a change of one key (none removes it) and writes it into the file as it is now.
    std::expected<void, SettingsError> change(std::string_view key,
                                              std::optional<SettingValue> value);
    void applyPending() const;
    // Takes in the file as another process left it, when it was replaced since last seen.
    void followFile() const;

    // What tells one version of the file from the next: each write renames a new file over it.
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    static std::optional<Stamp> stampOf(const std::filesystem::path& path);

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    // The file as last read or written, with the pending changes on top.
    mutable SettingValue::Dictionary values_;
    // The file those values were last read from or written to; none when there was none.
    mutable std::optional<Stamp> seen_;
    // This store's changes the file does not have yet (after a failed write); the next write
    // carries them.
    Changes pending_;
};

}  // namespace duvela::platform
