/*
 * Checks which settings program is chosen for a topic on a given desktop, and how it is started.
 * settingsCommand receives the desktop names and a lookup function, so a table can cover GNOME,
 * KDE and XFCE without their programs being installed. LinuxSystemSettings is then tested with a
 * real file in a temporary folder, while SettingsRunner records the command and answers with a
 * status the test can change.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Opener/LinuxSystemSettings.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using T = SettingsTopic;

TEST(SystemSettings, TheDesktopsProgramForEachTopicWhereOneIsInstalled) {
    struct Case {
        const char* desktop;
        std::set<std::string> installed;
        T topic;
        std::optional<Args> command;
    };
    // Where two installed programs would do, the expected command shows which one wins:
    // systemsettings over kcmshell6, and firewall-config over gufw. With "ubuntu:GNOME" the match
    // is the second name in the list. An empty command stands both for a program that isn't
    // installed and for a topic it has no page for.
    const std::vector<Case> cases{
        {"ubuntu:GNOME",
         {"gnome-control-center"},
         T::network,
         Args{"/b/gnome-control-center", "network"}},
        {"GNOME",
         {"gnome-control-center"},
         T::displays,
         Args{"/b/gnome-control-center", "display"}},
        {"GNOME", {"gnome-control-center"}, T::privacy, Args{"/b/gnome-control-center", "privacy"}},
        // GNOME has no page for the programs started at login.
        {"GNOME", {"gnome-control-center"}, T::loginItems, std::nullopt},
        {"GNOME", {}, T::network, std::nullopt},
        {"KDE",
         {"systemsettings", "kcmshell6"},
         T::loginItems,
         Args{"/b/systemsettings", "kcm_autostart"}},
        {"KDE", {"kcmshell6"}, T::displays, Args{"/b/kcmshell6", "kcm_kscreen"}},
        {"KDE", {"kcmshell5"}, T::power, Args{"/b/kcmshell5", "kcm_powerdevilprofilesconfig"}},
        {"KDE", {"systemsettings"}, T::privacy, std::nullopt},
        {"XFCE",
         {"xfce4-settings-manager"},
         T::displays,
         Args{"/b/xfce4-settings-manager", "--dialog=xfce-display-settings"}},
        {"XFCE", {"xfce4-settings-manager"}, T::network, std::nullopt},
        // Another desktop's program is not started on this one.
        {"XFCE", {"gnome-control-center"}, T::network, std::nullopt},
        {"", {"gnome-control-center"}, T::network, std::nullopt},
        // The firewall's own front ends, whatever the desktop.
        {"KDE", {"firewall-config", "gufw"}, T::firewall, Args{"/b/firewall-config"}},
        {"", {"gufw"}, T::firewall, Args{"/b/gufw"}},
        {"GNOME", {"gnome-control-center"}, T::firewall, std::nullopt},
    };
    for (const auto& c : cases) {
        // Takes the place of the search through program folders: with gufw installed, "gufw" gives
        // /b/gufw, and a name outside the set gives nullopt.
        const auto find = [&](std::string_view name) -> std::optional<fs::path> {
            // The set has no transparent comparison, so the view must become a std::string for the
            // lookup.
            if (!c.installed.contains(std::string(name))) return std::nullopt;
            return fs::path("/b") / name;
        };
        EXPECT_EQ(settingsCommand(c.topic, currentDesktops(c.desktop), find), c.command)
            << c.desktop << " " << settingsTopicName(c.topic);
    }
}

TEST(SystemSettings, TopicNamesGoBothWays) {
    for (const auto topic :
         {T::network, T::firewall, T::displays, T::privacy, T::power, T::loginItems})
        EXPECT_EQ(settingsTopicNamed(settingsTopicName(topic)), topic);
    // Topic names are matched with their exact case.
    EXPECT_EQ(settingsTopicNamed("Network"), std::nullopt);
    // A null pointer is what getenv returns for an unset variable; it gives an empty list.
    EXPECT_EQ(currentDesktops(nullptr), std::vector<std::string>{});
    // Empty parts between or after colons are dropped and the order is kept.
    EXPECT_EQ(currentDesktops("a::b:"), (std::vector<std::string>{"a", "b"}));
}

// Records each argument vector; a clean exit unless told otherwise.
class SettingsRunner final : public ProcessRunner {
  public:
    ProcessResult run(const Args& argv, const ProcessOptions&) override {
        calls.push_back(argv);
        return {status, 0, "", false, 1};
    }
    // A test can change this between calls to make later runs fail.
    ProcessResult::Status status = ProcessResult::Status::exited;
    std::vector<Args> calls;
};

TEST(LinuxSystemSettings, StartsTheInstalledProgramDetachedAndOffersNothingElse) {
    testing::TemporaryDirectory folder;
    const auto program = folder.path() / "gnome-control-center";
    std::ofstream(program) << "#!/bin/sh\n";
    SettingsRunner runner;
    LinuxSystemSettings settings(runner, {"GNOME"}, {folder.path() / "missing", folder.path()},
                                 "/usr/bin/setsid");
    // Not executable yet: not a program to start.
    EXPECT_FALSE(settings.offers(T::network));
    // The same object now offers the topic, so the earlier "no" was not remembered; the file's
    // mode is looked at again.
    fs::permissions(program, fs::perms(0755));
    EXPECT_TRUE(settings.offers(T::network));
    // Neither firewall front end is in the folders, and GNOME's program doesn't stand in for them.
    EXPECT_FALSE(settings.offers(T::firewall));

    EXPECT_TRUE(settings.open(T::network).has_value());
    // There is no --wait here, unlike for the opener's tools: setsid returns once it has forked,
    // so the call doesn't last as long as the settings window, and the program's own exit status
    // is not seen.
    const std::vector<Args> expected{{"/usr/bin/setsid", "--fork", program.string(), "network"}};
    EXPECT_EQ(runner.calls, expected);
    // A topic that isn't offered fails without a run, so the count below stays at one.
    EXPECT_FALSE(settings.open(T::firewall).has_value());
    EXPECT_EQ(runner.calls.size(), 1u);
    // The program is still there, but the launch itself fails, which has to be reported as
    // notTaken.
    runner.status = ProcessResult::Status::launchFailed;
    EXPECT_EQ(settings.open(T::network).error().kind, OpenerError::Kind::notTaken);
}

}  // namespace
}  // namespace duvela::platform
