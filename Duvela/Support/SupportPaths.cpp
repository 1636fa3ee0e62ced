/*
 * Turns HOME and the XDG variables into base folders: the defaults under HOME are filled in first,
 * then a usable variable replaces its own default. The lookup is passed in, so the values need not
 * come from the process environment.
 */
#include "Duvela/Support/SupportPaths.h"

#include <cstdlib>

namespace duvela {

namespace fs = std::filesystem;

std::optional<SupportPaths> SupportPaths::fromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
    const auto home = lookup("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute()) return std::nullopt;
    SupportPaths paths = underHome(*home);
    const auto absolute = [&](const char* name, fs::path& into) {
        const auto value = lookup(name);
        // An unset, empty or relative value leaves the default standing: HOME=/home/a with
        // XDG_CACHE_HOME=cache keeps /home/a/.cache.
        if (value && !value->empty() && fs::path(*value).is_absolute()) into = *value;
    };
    absolute("XDG_CONFIG_HOME", paths.configHome);
    absolute("XDG_STATE_HOME", paths.stateHome);
    absolute("XDG_CACHE_HOME", paths.cacheHome);
    absolute("XDG_DATA_HOME", paths.dataHome);
    return paths;
}

std::optional<SupportPaths> SupportPaths::fromProcessEnvironment() {
    return fromEnvironment([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        // Copied at once, since a later change to the environment may invalidate the text getenv
        // points to.
        return std::string(value);
    });
}

SupportPaths SupportPaths::underHome(const fs::path& home) {
    SupportPaths paths;
    paths.home = home;
    paths.configHome = home / ".config";
    paths.stateHome = home / ".local" / "state";
    paths.cacheHome = home / ".cache";
    paths.dataHome = home / ".local" / "share";
    return paths;
}

bool SupportPaths::hasUsableFolderName() const {
    // The dot names are refused only as whole names; "..a" is an ordinary component and passes.
    return !folderName.empty() && folderName != "." && folderName != ".." &&
           folderName.find('/') == std::string::npos && folderName.find('\0') == std::string::npos;
}

}  // namespace duvela
