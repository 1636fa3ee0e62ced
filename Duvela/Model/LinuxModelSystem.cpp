#include <unistd.h>

#include <fstream>

#include "Duvela/Model/ModelSystem.h"
#include "Platform/LoginItem/LinuxLoginItem.h"

namespace duvela {

namespace {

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
    // The autostart entry's own reader decides, so a hidden entry counts as off here too.
    system.loginItemStatus = [] {
        platform::LinuxLoginItem item(platform::LinuxLoginItem::configHomeFromEnvironment(),
                                      "duvela", "/proc/self/exe", "Duvela");
        return item.status() == platform::LoginItemStatus::enabled ? LoginItemStatus::enabled
                                                                   : LoginItemStatus::notRegistered;
    };
    system.computerName = []() -> std::optional<std::string> {
        if (auto pretty = prettyHostname()) return pretty;
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
        return std::string(name);
    };
    // A listener here takes connections only from a network both ends are on: Linux has no
    // peer-to-peer Wi-Fi link that a listening socket accepts.
    system.offersDirectLink = false;
    return system;
}

}  // namespace duvela
