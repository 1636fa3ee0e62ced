// The tray application run as a user's session runs it, under an X server of the test's own and
// in a home of the test's own: one copy per user, the quit paths and their bound, and demo runs.
// Also the tray's pictures and where its panel opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <QImage>
#include <QPixmap>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QScreen>

#include "Duvela/Demo/DemoScenes.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/DemoWindows.h"
#include "app/TrayIcon.h"
#include "tests/app/ProgramRun.h"
#include "tests/app/XWindows.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"

namespace duvela {
namespace {

using testing::Program;
using namespace std::chrono_literals;

bool exitedZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

double secondsSince(Program::Clock::time_point start) {
    return std::chrono::duration<double>(Program::Clock::now() - start).count();
}

class ShellProgramOnX : public testing::XServerTest {};

// The run log of the run with that process id.
std::optional<std::filesystem::path> logOf(const std::filesystem::path& home, pid_t pid) {
    for (const auto& file : Program::logFiles(home)) {
        const auto start = Program::linesOf(file, "run_start");
        if (!start.empty() && start[0].value("pid", 0) == pid) return file;
    }
    return std::nullopt;
}

// The first copy is not quitting: it shows its way in as soon as the second asks, and the second
// ends; nothing waits for the first copy to end.
TEST_P(ShellProgramOnX, ASecondLaunchHandsOverToTheFirstAndEnds) {
    testing::TemporaryDirectory home;
    Program first(home.path(), server->displayName(),
                  {.arguments = {"--no-welcome"}, .name = "-first"});
    ASSERT_TRUE(first.awaitError("listening on port", 60s)) << first.errors();
    const auto firstLog = logOf(home.path(), first.pid());
    ASSERT_TRUE(firstLog);

    Program second(home.path(), server->displayName(), {.name = "-second"});
    const pid_t secondPid = second.pid();
    const auto status = second.waitFor(60s);
    EXPECT_TRUE(exitedZero(status)) << second.errors();
    // How soon the second start was done, from its spawn: about 0.4 s on an idle machine, nearly
    // all of it the process's own loading. It is recorded, not bounded: a loaded machine stretches
    // that, and the shell's tests prove on virtual time that nothing waits before the reopen.
    RecordProperty("seconds_to_hand_over", std::to_string(secondsSince(second.startedAt())));
    const auto reopens = Program::linesOf(*firstLog, "app_reopen");
    ASSERT_EQ(reopens.size(), 1u) << first.errors();
    EXPECT_EQ(reopens[0]["visible_windows"], false);
    EXPECT_EQ(reopens[0]["menu_window"], false);
    EXPECT_FALSE(first.waitFor(0ms)) << "the first copy runs on";
    // A start that hands over writes no run log: the logs kept are the runs'.
    EXPECT_FALSE(logOf(home.path(), secondPid));
    EXPECT_EQ(Program::logFiles(home.path()).size(), 1u);

    first.signal(SIGTERM);
    EXPECT_TRUE(exitedZero(first.waitFor(60s))) << first.errors();
    EXPECT_EQ(Program::linesOf(*firstLog).back()["event"], "app_quit");
}

// With the icon in a tray and no window of its own showing, the running copy shows its way in
// when the person starts Duvela again: the tray's own window of the icon is no window of the
// program. The second copy asks before it makes an icon, so the tray only ever holds one.
TEST_P(ShellProgramOnX, ASecondStartBesideATrayShowsTheWayInWithOneIcon) {
    testing::TemporaryDirectory home;
    testing::XTrayHost tray(server->displayName(), 1100, 900 - 24);
    ASSERT_TRUE(tray.ok());
    Program first(home.path(), server->displayName(),
                  {.arguments = {"--no-welcome"}, .name = "-first"});
    ASSERT_TRUE(first.awaitError("listening on port", 60s)) << first.errors();
    ASSERT_TRUE(tray.awaitIcon(60s)) << first.errors();
    const auto firstLog = logOf(home.path(), first.pid());
    ASSERT_TRUE(firstLog);

    Program second(home.path(), server->displayName(), {.name = "-second"});
    EXPECT_TRUE(exitedZero(second.waitFor(60s))) << second.errors();
    const auto reopens = Program::linesOf(*firstLog, "app_reopen");
    ASSERT_EQ(reopens.size(), 1u) << first.errors();
    EXPECT_EQ(reopens[0]["visible_windows"], false);
    EXPECT_TRUE(first.await(
        [&] {
            for (const auto& window : testing::shownWindows(server->displayName()))
                if (window.title == "Duvela" && window.width > 200 && window.height > 200)
                    return true;
            return false;
        },
        60s))
        << first.errors();
    tray.takeRequests();
    EXPECT_EQ(tray.dockRequests(), 1);

    first.signal(SIGTERM);
    EXPECT_TRUE(exitedZero(first.waitFor(60s))) << first.errors();
}

// A quit while the first welcome shows is no answer to it: the settings keep no trace of a
// finished welcome, and the next start shows the welcome again and does not listen.
TEST_P(ShellProgramOnX, AQuitDuringTheFirstWelcomeLeavesItForTheNextStart) {
    testing::TemporaryDirectory home;
    const auto welcomeShows = [&] {
        for (const auto& window : testing::shownWindows(server->displayName()))
            if (window.title == "Duvela" && window.width > 200 && window.height > 200) return true;
        return false;
    };
    const auto settingsText = [&] {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path(), error))
            if (entry.path().filename() == "settings.json") {
                std::ifstream in(entry.path());
                text.assign(std::istreambuf_iterator<char>(in), {});
            }
        return text;
    };
    for (const std::string run : {"-first", "-next"}) {
        SCOPED_TRACE(run);
        Program program(home.path(), server->displayName(), {.name = run});
        ASSERT_TRUE(program.await(welcomeShows, 60s)) << program.errors();
        EXPECT_EQ(program.errors().find("listening on port"), std::string::npos)
            << program.errors();
        program.signal(SIGTERM);
        ASSERT_TRUE(exitedZero(program.waitFor(60s))) << program.errors();
        const auto settings = settingsText();
        EXPECT_EQ(settings.find("didShowWelcome"), std::string::npos) << settings;
        EXPECT_EQ(settings.find("welcomeFinishedWithPermission"), std::string::npos) << settings;
    }
}

// The quit timer and each stop signal end the run the same way: the engine stopped, "app_quit"
// last. SIGHUP is the session's hang-up at logout and a closed terminal's.
TEST_P(ShellProgramOnX, QuitAfterAndAStopSignalEndTheRunThroughTheQuit) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int signal;
    };
    const Case cases[] = {
        {"quit after 2.5 s", {"--no-welcome", "--quit-after", "2.5"}, 0},
        {"SIGTERM", {"--no-welcome"}, SIGTERM},
        {"SIGINT", {"--no-welcome"}, SIGINT},
        {"SIGHUP", {"--no-welcome"}, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory home;
        Program program(home.path(), server->displayName(), {.arguments = c.arguments});
        // The timer runs from the launch, and a loaded machine may reach it before the listener
        // is up: only the signal waits for the listener.
        if (c.signal) {
            ASSERT_TRUE(program.awaitError("listening on port", 60s)) << program.errors();
            program.signal(c.signal);
        }
        const auto status = program.waitFor(60s);
        EXPECT_TRUE(exitedZero(status)) << program.errors();
        // The teardown ended by itself, not by the quit's watchdog.
        EXPECT_EQ(program.errors().find("the quit's teardown"), std::string::npos)
            << program.errors();
        const auto lines = Program::logLines(home.path());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["event"], "app_quit");
        const auto armed = Program::logLines(home.path(), "quit_after_armed");
        if (c.signal) {
            EXPECT_TRUE(armed.empty());
        } else {
            ASSERT_EQ(armed.size(), 1u);
            EXPECT_EQ(armed[0]["seconds"], 2.5);
            // The quit comes once the timer armed at the launch has run, by the program's own
            // clock.
            EXPECT_GE(lines.back()["mono_s"].get<double>() - armed[0]["mono_s"].get<double>(), 2.5);
        }
    }
}

TEST_P(ShellProgramOnX, ATeardownThatNeverEndsIsEndedByTheWatchdog) {
    testing::TemporaryDirectory home;
    Program program(home.path(), server->displayName(),
                    {.arguments = {"--no-welcome"},
                     .environment = {"DUVELA_TEST_TEARDOWN_NEVER_ENDS=1",
                                     "DUVELA_TEST_QUIT_WATCHDOG_MS=3000,1500"}});
    ASSERT_TRUE(program.awaitError("listening on port", 60s)) << program.errors();
    program.signal(SIGTERM);
    const auto asked = Program::Clock::now();
    const auto status = program.waitFor(60s);
    const double took = secondsSince(asked);
    EXPECT_TRUE(exitedZero(status)) << program.errors();
    // The two delays, shortened for the test to 4.5 s in all: the process waited them out, and
    // ended well before the program's own 20 s would have (the margin is for a loaded machine,
    // where the signal and the exit take their time).
    EXPECT_GT(took, 4.4);
    EXPECT_LT(took, 19);
    EXPECT_NE(program.errors().find("the quit's teardown hung"), std::string::npos)
        << program.errors();
}

// Each scene's window is on the X server while the run lasts, and a run ends by its own timer;
// the home is left as it was.
TEST_P(ShellProgramOnX, ADemoRunPrintsItsWindowsAndEndsLeavingTheHomeAlone) {
    testing::TemporaryDirectory home;
    testing::TemporaryDirectory files;
    const auto listing = [&] {
        std::set<std::string> entries;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
            entries.insert(e.path().string());
        return entries;
    };
    const auto before = listing();
    struct Case {
        std::string scene;
        std::string option;
    };
    const Case cases[] = {{"menu", "--ui-demo"},      {"listening", "--demo"},
                          {"streaming", "--ui-demo"}, {"settings", "--demo"},
                          {"welcome", "--ui-demo"},   {"remove-confirm", "--ui-demo"}};
    // The scenes run side by side, each for longer than any test: a window is looked at while
    // it certainly exists, and the run is ended once it has been.
    std::vector<std::unique_ptr<Program>> programs;
    for (const auto& [scene, option] : cases) {
        programs.push_back(std::make_unique<Program>(
            home.path(), server->displayName(),
            Program::Options{.arguments = {option, scene, "--demo-seconds", "3600"},
                             .name = scene,
                             .files = files.path()}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& scene = cases[i].scene;
        Program& program = *programs[i];
        SCOPED_TRACE(scene);
        ASSERT_TRUE(
            program.await([&] { return program.output().find('\n') != std::string::npos; }, 60s))
            << program.errors();
        const std::string first = program.output().substr(0, program.output().find('\n'));
        const std::string prefix = "DEMO_WINDOW ";
        ASSERT_TRUE(first.starts_with(prefix)) << first;
        const auto id = first.substr(prefix.size());
        ASSERT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos)
            << first;
        const auto info = testing::runXTool(server->displayName(), {"xwininfo", "-id", id});
        EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
        if (scene != "remove-confirm") {
            EXPECT_NE(info.find("\"Duvela demo " + scene + "\""), std::string::npos) << info;
        }
        EXPECT_FALSE(program.waitFor(0ms)) << "the demo ended before its time";
        program.signal(SIGTERM);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].scene);
        EXPECT_TRUE(exitedZero(programs[i]->waitFor(60s))) << programs[i]->errors();
    }
    // A run left alone ends when its time is up.
    Program timed(home.path(), server->displayName(),
                  {.arguments = {"--ui-demo", "menu", "--demo-seconds", "2"},
                   .name = "timed",
                   .files = files.path()});
    EXPECT_TRUE(exitedZero(timed.waitFor(60s))) << timed.errors();
    EXPECT_EQ(listing(), before);
}

// A copy started from a read-only medium runs and listens; the installed copy, started beside it,
// asks to switch (answered "切り替える"), the first copy quits for it, and the installed one
// takes over and listens again because the first was listening.
TEST_P(ShellProgramOnX, AnInstalledCopyTakesOverFromAReadOnlyCopy) {
    testing::TemporaryDirectory home;
    testing::TemporaryDirectory files;
    const auto placeCopy = [](const std::filesystem::path& folder, const std::string& build) {
        std::filesystem::create_directories(folder);
        // A link where the file system allows: the program is hundreds of megabytes with the
        // sanitizers. The copy's place is the name it runs by, not where its bytes are.
        std::error_code linkError;
        std::filesystem::create_hard_link(DUVELA_PROGRAM, folder / "duvela", linkError);
        if (linkError) std::filesystem::copy_file(DUVELA_PROGRAM, folder / "duvela");
        std::ofstream(folder / "build-info.json")
            << R"({"version": "1.0", "build": ")" << build << R"("})";
        return folder / "duvela";
    };
    const auto medium = home.path() / "medium";
    const auto readOnly = placeCopy(medium / "Duvela" / "bin", "7");
    const auto installed = placeCopy(home.path() / "Applications" / "Duvela" / "bin", "7");
    const auto display = server->displayName();

    const auto run = testing::runWithPrivateMounts([&]() -> std::string {
        if (::mount(medium.c_str(), medium.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, medium.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0)
            return "no read-only mount";
        // The run log of the run with that process id.
        const auto events = [&](pid_t pid, std::string_view event) {
            for (const auto& file : Program::logFiles(home.path())) {
                const auto start = Program::linesOf(file, "run_start");
                if (!start.empty() && start[0].value("pid", 0) == pid)
                    return Program::linesOf(file, event);
            }
            return std::vector<nlohmann::json>{};
        };
        // Only the installed copy's alert is ever answered; the first copy asks nothing.
        const std::vector<std::string> answer = {"DUVELA_TEST_ALERT_ANSWER=0"};
        Program first(home.path(), display,
                      {.arguments = {"--no-welcome"},
                       .name = "-read-only",
                       .files = files.path(),
                       .program = readOnly});
        if (!first.awaitError("listening on port", 60s))
            return "the read-only copy never listened: " + first.errors();
        const pid_t firstPid = first.pid();
        if (events(firstPid, "misplaced_copy").size() != 1)
            return "the read-only copy does not know it is misplaced";

        Program second(home.path(), display,
                       {.arguments = {"--no-welcome"},
                        .environment = answer,
                        .name = "-installed",
                        .files = files.path(),
                        .program = installed});
        const pid_t secondPid = second.pid();
        const auto firstEnded = first.waitFor(60s);
        if (!exitedZero(firstEnded)) return "the read-only copy did not quit: " + first.errors();
        const auto switched = events(firstPid, "switch_to_applications_quit");
        if (switched.size() != 1 || switched[0]["accepting"] != true)
            return "the read-only copy did not quit for the switch";
        const auto firstLines = events(firstPid, {});
        if (firstLines.empty() || firstLines.back()["event"] != "app_quit")
            return "the read-only copy's last line is not app_quit";

        if (!second.awaitError("listening on port", 60s))
            return "the installed copy never listened: " + second.errors();
        if (events(secondPid, "accept_after_relaunch").size() != 1)
            return "the installed copy did not take up the listening";
        if (!events(secondPid, "misplaced_copy").empty()) return "the installed copy is misplaced";
        if (second.waitFor(0ms)) return "the installed copy ended";
        second.signal(SIGTERM);
        if (!exitedZero(second.waitFor(60s))) return "the installed copy did not quit";
        return {};
    });
    if (!run.available) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(run.failure, "");
}

// "--help", an option the program does not know and an option's value missing or malformed end
// the run before anything starts: with no display named, no X server is started, and the home
// stays as it was.
TEST(ShellProgram, HelpAnUnknownOptionAndAMalformedValueEndBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool usageOnOutput;
    };
    const Case cases[] = {
        {{"--help"}, 0, true},
        {{"--no-welcome", "--bogus"}, 2, false},
        {{"--demo"}, 2, false},
        {{"--quit-after", "abc"}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        testing::TemporaryDirectory home;
        testing::TemporaryDirectory files;
        Program program(home.path(), "", {.arguments = c.arguments, .files = files.path()});
        const auto status = program.waitFor(60s);
        ASSERT_TRUE(status) << program.errors();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << program.errors();
        const std::string usage = "usage: duvela";
        EXPECT_EQ(program.output().find(usage) != std::string::npos, c.usageOnOutput);
        EXPECT_EQ(program.errors().find(usage) != std::string::npos, !c.usageOnOutput);
        if (!c.usageOnOutput) {
            EXPECT_NE(program.errors().find(c.arguments.back()), std::string::npos)
                << program.errors();
        }
        EXPECT_EQ(program.errors().find("X server"), std::string::npos) << program.errors();
        EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, ShellProgramOnX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

// The tray's pictures, written for a developer to look at: each state and attention, at 2x.
TEST(TrayIcon, EachStateAndAttentionHasItsOwnPicture) {
    std::filesystem::create_directories(DUVELA_SHELL_PICTURES_DIR);
    std::set<std::vector<uchar>> distinct;
    for (const int state : {0, 1, 2}) {
        for (const bool attention : {false, true}) {
            const auto icon = TrayIcon::icon(state, attention);
            EXPECT_TRUE(icon.isMask());
            const auto image = icon.pixmap(QSize(22, 16), 2.0).toImage();
            EXPECT_EQ(image.size(), QSize(44, 32));
            const auto name = std::string(DUVELA_SHELL_PICTURES_DIR) + "/tray-" +
                              std::to_string(state) + (attention ? "-attention" : "") + ".png";
            EXPECT_TRUE(image.save(QString::fromStdString(name)));
            const auto bits = image.convertToFormat(QImage::Format_ARGB32);
            distinct.insert(
                std::vector<uchar>(bits.constBits(), bits.constBits() + bits.sizeInBytes()));
        }
    }
    EXPECT_EQ(distinct.size(), 6u);
}

// The icon follows the model; a click opens the panel where the tray does not tell the icon's
// place.
TEST(TrayIcon, FollowsTheModelAndOpensThePanelTopRight) {
    MacAppModel::Services services;
    services.main = std::make_shared<platform::ManualMainQueue>();
    services.settings = std::make_shared<platform::MemorySettingsStore>();
    auto model = MacAppModel::make(std::move(services), "off");
    DemoScenes::apply("off", *model);
    TrayIcon tray(model, [model] {
        return std::make_unique<panel::MenuPanel>(model, panel::PanelEffects{});
    });
    EXPECT_EQ(tray.label().accessibilityText, "Duvela、オフ");
    model->set(&ModelState::accepting, true);
    EXPECT_EQ(tray.label().accessibilityText, "Duvela、iPhone を待っています");
    EXPECT_EQ(tray.label().iconState, 1);

    tray.openPanel();
    ASSERT_TRUE(tray.panel());
    EXPECT_TRUE(tray.panel()->isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(tray.panel()->geometry().topRight(), area.topRight());
    // A second click closes it.
    tray.openPanel();
    EXPECT_FALSE(tray.panel() && tray.panel()->isVisible());
}

TEST(TrayIcon, ThePanelOpensAtTheIconInsideTheScreenOrTopRight) {
    const QRect screen(0, 28, 1440, 872);
    struct Case {
        const char* name;
        QRect icon;
        int height;
        QPoint place;
        int room;
    };
    const Case cases[] = {
        {"unknown", QRect(), 500, QPoint(1100, 28), 872},
        {"top bar", QRect(900, 2, 24, 24), 500, QPoint(900, 28), 872},
        {"near the right edge", QRect(1420, 2, 20, 24), 500, QPoint(1100, 28), 872},
        {"bottom bar", QRect(300, 876, 24, 24), 500, QPoint(300, 376), 848},
        // A bar that keeps its strip out of the screen's area.
        {"bottom bar outside the area", QRect(300, 900, 24, 24), 500, QPoint(300, 400), 872},
        // As tall as the room: right above the icon, up to the top of the area.
        {"bottom bar, tall", QRect(300, 876, 24, 24), 848, QPoint(300, 28), 848},
        // Taller than the area: its top, the pane's header, stays on the screen.
        {"top bar, taller than the screen", QRect(900, 2, 24, 24), 1000, QPoint(900, 28), 872},
        // A tray along a side edge: beside the icon, level with it, with the area's whole height.
        {"right edge", QRect(1416, 438, 24, 24), 500, QPoint(1076, 200), 872},
        {"right edge, tall", QRect(1416, 438, 24, 24), 872, QPoint(1076, 28), 872},
        {"right edge outside the area", QRect(1440, 438, 24, 24), 500, QPoint(1100, 200), 872},
        {"left edge", QRect(0, 600, 24, 24), 500, QPoint(24, 362), 872},
        {"bottom-right corner", QRect(1416, 876, 24, 24), 500, QPoint(1100, 376), 848},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(panel::MenuPanel::place(c.icon, screen, QSize(340, c.height)), c.place);
        EXPECT_EQ(panel::MenuPanel::room(c.icon, screen), c.room);
    }
    const QSize panel(340, 500);
    EXPECT_EQ(DemoWindows::place("menu", screen, panel), QPoint(80, 68));
    EXPECT_EQ(DemoWindows::place("pairing-beside", screen, panel), QPoint(1092, 32));
}

}  // namespace
}  // namespace duvela
