#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Duvela/Model/ModelSystem.h"

namespace duvela {

namespace {

std::filesystem::path autostartEntry() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".config";
    }
    return base / "autostart" / "duvela.desktop";
}

// PRETTY_HOSTNAME from /etc/machine-info (the file hostnamed keeps), unquoted.
std::optional<std::string> prettyHostname() {
    std::ifstream file("/etc/machine-info");
    std::string line;
    while (std::getline(file, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

ModelSystem ModelSystem::linuxDefaults() {
    ModelSystem system;
    system.loginItemStatus = [] {
        std::error_code error;
        return std::filesystem::is_regular_file(autostartEntry(), error)
                   ? LoginItemStatus::enabled
                   : LoginItemStatus::notRegistered;
    };
    system.computerName = []() -> std::optional<std::string> {
        if (auto pretty = prettyHostname()) return pretty;
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
        return std::string(name);
    };
    return system;
}

}  // namespace duvela
