/*
 * Turns a settings topic and the running desktops into the command line that opens the matching
 * page. The desktop list is split from a colon-separated string, the first desktop with a page
 * table supplies candidate programs, and the first candidate that the caller's `find` locates
 * becomes the command. The firewall skips the desktop choice. Nothing here starts a program or
 * keeps state.
 */
#include "Platform/Opener/SystemSettings.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace duvela::platform {

namespace {

using Topic = SettingsTopic;

// Serves both directions of the name lookup. A topic without a row gets an empty name and cannot
// be found by name, so a new enumerator needs a row and a larger array size.
constexpr std::array<std::pair<Topic, std::string_view>, 6> topicNames{{
    {Topic::network, "network"},
    {Topic::firewall, "firewall"},
    {Topic::displays, "displays"},
    {Topic::privacy, "privacy"},
    {Topic::power, "power"},
    {Topic::loginItems, "loginItems"},
}};

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// One program of a desktop and the arguments that open a topic's page in it.
struct Page {
    std::string_view program;
    std::vector<std::string> arguments;
};

std::vector<Page> gnomePages(Topic topic) {
    switch (topic) {
        case Topic::network:
            return {{"gnome-control-center", {"network"}}};
        case Topic::displays:
            return {{"gnome-control-center", {"display"}}};
        case Topic::privacy:
            return {{"gnome-control-center", {"privacy"}}};
        case Topic::power:
            return {{"gnome-control-center", {"power"}}};
        default:
            return {};
    }
}

std::vector<Page> kdePages(Topic topic) {
    std::string module;
    switch (topic) {
        case Topic::network:
            module = "kcm_networkmanagement";
            break;
        case Topic::displays:
            module = "kcm_kscreen";
            break;
        case Topic::power:
            module = "kcm_powerdevilprofilesconfig";
            break;
        case Topic::loginItems:
            module = "kcm_autostart";
            break;
        default:
            return {};
    }
    // One module, three launchers in order of preference. If `find` knows only kcmshell6, the
    // displays topic becomes that program's path followed by "kcm_kscreen".
    return {{"systemsettings", {module}}, {"kcmshell6", {module}}, {"kcmshell5", {module}}};
}

std::vector<Page> xfcePages(Topic topic) {
    switch (topic) {
        case Topic::displays:
            return {{"xfce4-settings-manager", {"--dialog=xfce-display-settings"}}};
        case Topic::power:
            return {{"xfce4-settings-manager", {"--dialog=xfce4-power-manager-settings"}}};
        case Topic::loginItems:
            return {{"xfce4-settings-manager", {"--dialog=xfce-session-settings"}}};
        default:
            return {};
    }
}

// The firewall's own front ends serve every desktop: firewalld's, then ufw's.
std::vector<Page> firewallPages() {
    return {{"firewall-config", {}}, {"gufw", {}}};
}

}  // namespace

std::string_view settingsTopicName(SettingsTopic topic) {
    for (const auto& [t, name] : topicNames)
        if (t == topic) return name;
    return {};
}

std::optional<SettingsTopic> settingsTopicNamed(std::string_view name) {
    for (const auto& [t, n] : topicNames)
        if (n == name) return t;
    return std::nullopt;
}

// "ubuntu:GNOME" gives {"ubuntu", "GNOME"}. Null gives an empty list, and empty parts, as in
// "a::b", are dropped.
std::vector<std::string> currentDesktops(const char* xdgCurrentDesktop) {
    std::vector<std::string> desktops;
    if (!xdgCurrentDesktop) return desktops;
    std::string_view rest(xdgCurrentDesktop);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto part = rest.substr(0, colon);
        if (!part.empty()) desktops.push_back(std::string(part));
        // The last part has no colon after it. Going on would compute npos + 1, which wraps to 0,
        // and the loop would never shrink `rest`.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return desktops;
}

std::optional<std::vector<std::string>> settingsCommand(
    SettingsTopic topic, const std::vector<std::string>& desktops,
    const std::function<std::optional<std::filesystem::path>(std::string_view name)>& find) {
    std::vector<Page> pages;
    if (topic == Topic::firewall) {
        pages = firewallPages();
    } else {
        for (const auto& desktop : desktops) {
            const auto name = upper(desktop);
            if (name == "GNOME")
                pages = gnomePages(topic);
            else if (name == "KDE")
                pages = kdePages(topic);
            else if (name == "XFCE")
                pages = xfcePages(topic);
            else
                continue;
            // The first recognised desktop decides, even when it has no page for the topic:
            // {"GNOME", "KDE"} with loginItems gives none, although KDE has a page. Unrecognised
            // names are passed over.
            break;
        }
    }
    for (const auto& page : pages) {
        const auto path = find(page.program);
        if (!path) continue;
        std::vector<std::string> argv{path->string()};
        argv.insert(argv.end(), page.arguments.begin(), page.arguments.end());
        return argv;
    }
    return std::nullopt;
}

}  // namespace duvela::platform
