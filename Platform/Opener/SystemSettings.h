// Opens the desktop's own settings where the person changes something the application cannot:
// the network, the firewall, the screens, privacy, power, the programs started at login. Which
// program that is depends on the desktop running (GNOME, KDE Plasma, Xfce) and, for the firewall,
// on the firewall's own front end; a topic no installed program covers is not offered, and a view
// then shows no button for it. Tests of the application use `RecordingSystemSettings`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Opener/Opener.h"

namespace duvela::platform {

enum class SettingsTopic { network, firewall, displays, privacy, power, loginItems };

std::string_view settingsTopicName(SettingsTopic topic);
std::optional<SettingsTopic> settingsTopicNamed(std::string_view name);

class SystemSettings {
  public:
    virtual ~SystemSettings() = default;
    // Whether `open(topic)` has a program to start.
    virtual bool offers(SettingsTopic topic) const = 0;
    virtual std::expected<void, OpenerError> open(SettingsTopic topic) = 0;
};

// The desktops named in XDG_CURRENT_DESKTOP's colon-separated list, most specific first.
std::vector<std::string> currentDesktops(const char* xdgCurrentDesktop);

// The argument vector that opens `topic` on `desktops`: the first known program `find` locates
// (it answers a program's path from its name), its arguments naming the page. None when no known
// program is installed.
std::optional<std::vector<std::string>> settingsCommand(
    SettingsTopic topic, const std::vector<std::string>& desktops,
    const std::function<std::optional<std::filesystem::path>(std::string_view name)>& find);

}  // namespace duvela::platform
