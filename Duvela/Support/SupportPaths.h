// Where the application keeps what it stores for the person, all named by one folder name under
// the XDG base folders: settings in the configuration folder, run logs, reports and crash records
// in the state folder, caches in the cache folder, window state in the data folder, and the
// per-user install in ~/Applications. Everything that removes or packs these files starts here,
// so no caller builds a path of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace duvela {

struct SupportPaths {
    static constexpr std::string_view defaultFolderName = "duvela";
    static constexpr std::string_view installFolderName = "Duvela";

    std::filesystem::path home;
    std::filesystem::path configHome;  // $XDG_CONFIG_HOME or ~/.config
    std::filesystem::path stateHome;   // $XDG_STATE_HOME or ~/.local/state
    std::filesystem::path cacheHome;   // $XDG_CACHE_HOME or ~/.cache
    std::filesystem::path dataHome;    // $XDG_DATA_HOME or ~/.local/share
    std::string folderName = std::string(defaultFolderName);

    // From the variables `lookup` answers (HOME and the XDG ones); a relative XDG value is
    // ignored as the XDG rules say. None without an absolute HOME.
    static std::optional<SupportPaths> fromEnvironment(
        const std::function<std::optional<std::string>(const char*)>& lookup);
    static std::optional<SupportPaths> fromProcessEnvironment();
    // The defaults of a HOME with no XDG variables set.
    static SupportPaths underHome(const std::filesystem::path& home);

    std::filesystem::path settingsFolder() const { return configHome / folderName; }
    std::filesystem::path settingsFile() const { return settingsFolder() / "settings.json"; }
    std::filesystem::path settingsLockFile() const {
        return settingsFolder() / ".settings.json.lock";
    }
    std::filesystem::path stateFolder() const { return stateHome / folderName; }
    std::filesystem::path logsFolder() const { return stateFolder() / "logs"; }
    std::filesystem::path reportsFolder() const { return logsFolder() / "Reports"; }
    std::filesystem::path crashFolder() const { return stateFolder() / "crashes"; }
    std::filesystem::path cacheFolder() const { return cacheHome / folderName; }
    std::filesystem::path windowStateFolder() const { return dataHome / folderName; }
    std::filesystem::path applicationsFolder() const { return home / "Applications"; }
    std::filesystem::path installFolder() const { return applicationsFolder() / installFolderName; }
    // The per-user install's launcher entry and its icon, where the desktop's launcher finds them.
    std::filesystem::path desktopEntryFile() const {
        return dataHome / "applications" / (folderName + ".desktop");
    }
    std::filesystem::path desktopIconFile() const {
        return dataHome / "icons" / "hicolor" / "256x256" / "apps" / (folderName + ".png");
    }

    // Whether the folder name can stand as one path component: not empty, no "/", not "." or
    // "..", no NUL. Every path above appends it, so anything else would reach outside.
    bool hasUsableFolderName() const;
};

}  // namespace duvela
