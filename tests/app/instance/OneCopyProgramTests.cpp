// One copy of `duvela` per user, with real processes on an X server of the test's own, as a hurried
// person and a desktop session start and stop it: a stop signal at any moment of a start ends it as
// a quit does; starts beside a running copy hand over and leave nothing behind, also where the
// session names no runtime folder; and the running copy's window comes forward, from under another
// window and from another workspace, when the person starts Duvela again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/ProgramRun.h"
#include "tests/support/KilledDisplayOwner.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

// Last: their macros would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/support/Openbox.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;

bool exitedZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class OneCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto kinds = testing::installedXKinds();
        if (kinds.empty()) GTEST_SKIP() << "no X server installed";
        // Xvfb where installed: the quickest to start, and the program's behaviour here is the
        // same on every server.
        const auto xvfb = std::ranges::find(kinds, testing::XKind::xvfb);
        testing::startXServer(xvfb != kinds.end() ? *xvfb : kinds.front(), server);
    }
    void TearDown() override { server.reset(); }

    std::unique_ptr<platform::EmbeddedXServer> server;
};

// Whether the process has its stop signals blocked: from then on a signal is the program's to
// read, where before it would end the process by default.
bool stopSignalsWatched(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:")) {
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
            return (blocked & stops) == stops;
        }
    return false;
}

// Twenty starts, each sent SIGTERM once: ten at moments from 0.05 s to 0.3 s after its main()
// began, ten at moments as far after its engine's services came up (the steps that made the
// model, the windows and the loop follow). Every start ends, with the status of a quit.
TEST_F(OneCopy, AStopSignalAtAnyMomentOfTheStartEndsItAsAQuitDoes) {
    if (IsSkipped()) return;
    struct Start {
        std::unique_ptr<testing::TemporaryDirectory> home;
        std::unique_ptr<Program> program;
        std::chrono::milliseconds after;
        bool afterEngine;
        std::optional<Program::Clock::time_point> anchor = {};
        bool signalled = false;
    };
    constexpr int starts = 20;
    // Four at a time: each its own home, so each is the one copy of its own user folder.
    constexpr int together = 4;
    for (int batch = 0; batch < starts; batch += together) {
        std::vector<Start> runs;
        for (int i = batch; i < batch + together; ++i) {
            auto home = std::make_unique<testing::TemporaryDirectory>();
            auto program = std::make_unique<Program>(
                home->path(), server->displayName(),
                Program::Options{.arguments = {"--no-welcome"}, .files = home->path()});
            ASSERT_TRUE(program->started());
            const auto after = std::chrono::milliseconds(50 + 250 * (i / 2) / (starts / 2 - 1));
            runs.push_back({std::move(home), std::move(program), after, i % 2 == 1});
        }
        // Each signal at its moment after its own start's anchor, looked at every 5 ms.
        const auto deadline = Program::Clock::now() + 120s;
        for (bool pending = true; pending;) {
            pending = false;
            for (auto& run : runs) {
                if (run.signalled) continue;
                pending = true;
                const auto now = Program::Clock::now();
                if (!run.anchor && (run.afterEngine ? run.program->errors().find(
                                                          "duvela: encoding") != std::string::npos
                                                    : stopSignalsWatched(run.program->pid())))
                    run.anchor = now;
                if (run.anchor && now >= *run.anchor + run.after) {
                    run.program->signal(SIGTERM);
                    run.signalled = true;
                }
            }
            ASSERT_LT(Program::Clock::now(), deadline) << "a start never reached its moment";
            if (pending) ::poll(nullptr, 0, 5);
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("start " + std::to_string(batch + static_cast<int>(i)) + ", " +
                         std::to_string(runs[i].after.count()) + " ms after " +
                         (runs[i].afterEngine ? "its engine" : "its main()"));
            // A lost signal leaves the program running with its icon and listener.
            const auto status = runs[i].program->waitFor(60s);
            ASSERT_TRUE(status) << "still running a minute after the signal\n"
                                << runs[i].program->errors();
            EXPECT_TRUE(exitedZero(status)) << *status << "\n" << runs[i].program->errors();
        }
    }
}

// Where the session names no runtime folder, the claim lives in a private folder of the user's
// own among the temporary files, so five more starts hand over to the running copy as usual: each
// ends at once, saying nothing, writing no run log, clearing neither the display a killed copy
// left nor a move's staged copy.
TEST_F(OneCopy, WithoutARuntimeFolderSecondStartsHandOverAndLeaveNothingBehind) {
    if (IsSkipped()) return;
    testing::TemporaryDirectory home;
    testing::TemporaryDirectory files;
    const fs::path temporary = home.path() / "tmp";
    fs::create_directories(temporary);
    const auto options = [&](std::string name, std::vector<std::string> arguments) {
        return Program::Options{.arguments = std::move(arguments),
                                .environment = {"TMPDIR=" + temporary.string()},
                                .unset = {"XDG_RUNTIME_DIR"},
                                .name = std::move(name),
                                .files = files.path()};
    };
    Program first(home.path(), server->displayName(), options("-first", {"--no-welcome"}));
    ASSERT_TRUE(first.awaitError("listening on port", 60s)) << first.errors();
    const auto own = temporary / ("duvela-runtime-" + std::to_string(::geteuid()));
    struct stat facts {};
    ASSERT_EQ(::lstat(own.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0700u);

    // What a start clears, left after the running copy's own start: a display of a killed copy
    // and a move cut off half-way.
    const auto left = testing::leaveDisplayOfKilledCopy(server->displayName(), "Duvela left");
    ASSERT_TRUE(left);
    const fs::path staged = home.path() / "Applications" / ".Duvela-swap-0123456789abcdef";
    fs::create_directories(staged);
    std::ofstream(staged / "duvela") << "half a copy";
    const auto logs = Program::logFiles(home.path());
    ASSERT_EQ(logs.size(), 1u);

    std::vector<std::unique_ptr<Program>> seconds;
    for (int i = 0; i < 5; ++i)
        seconds.push_back(std::make_unique<Program>(home.path(), server->displayName(),
                                                    options("-second" + std::to_string(i), {})));
    for (auto& second : seconds) {
        const auto status = second->waitFor(60s);
        EXPECT_TRUE(exitedZero(status)) << second->errors();
        EXPECT_EQ(second->output(), "");
        EXPECT_EQ(second->errors(), "");
    }
    EXPECT_EQ(Program::logFiles(home.path()), logs);
    EXPECT_TRUE(fs::exists(staged / "duvela"));
    const auto monitors = testing::runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    EXPECT_NE(monitors.find("Monitors: 2"), std::string::npos) << monitors;
    EXPECT_TRUE(
        first.await([&] { return Program::linesOf(logs[0], "app_reopen").size() == 5; }, 60s))
        << first.errors();
    EXPECT_FALSE(first.waitFor(0ms)) << "the first copy runs on";

    first.signal(SIGTERM);
    EXPECT_TRUE(exitedZero(first.waitFor(60s))) << first.errors();
}

// The desktop as a pager sees it: the window manager's lists and each window's workspace.
class Desk {
  public:
    explicit Desk(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Desk() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    Display* display() const { return dpy_; }
    std::vector<Window> list(const char* name) {
        return property<Window>(DefaultRootWindow(dpy_), name, XA_WINDOW, 1024);
    }
    std::optional<unsigned long> cardinal(Window window, const char* name) {
        const auto values = property<unsigned long>(window, name, XA_CARDINAL, 1);
        if (values.empty()) return std::nullopt;
        return values[0];
    }
    std::optional<Window> active() {
        const auto values =
            property<Window>(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
        if (values.empty() || values[0] == None) return std::nullopt;
        return values[0];
    }
    // The managed window of that process with that title, bigger than a tray icon.
    std::optional<Window> windowOf(pid_t pid, const std::string& title) {
        for (const Window window : list("_NET_CLIENT_LIST")) {
            XWindowAttributes attributes{};
            if (cardinal(window, "_NET_WM_PID") != static_cast<unsigned long>(pid) ||
                !XGetWindowAttributes(dpy_, window, &attributes) || attributes.width < 200)
                continue;
            char* name = nullptr;
            const bool named = XFetchName(dpy_, window, &name) && name && title == name;
            if (name) XFree(name);
            if (named) return window;
        }
        return std::nullopt;
    }
    // A window of the test's own over the whole screen, once the window manager has taken it
    // (none when it did not within a minute).
    std::optional<Window> cover(testing::Openbox& wm) {
        const Window window =
            XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1440, 900, 0, 0, 0x404040);
        XStoreName(dpy_, window, "cover");
        XMapWindow(dpy_, window);
        XSync(dpy_, False);
        for (int round = 0; round < 60 && wm.caughtUp(); ++round) {
            const auto managed = list("_NET_CLIENT_LIST");
            if (std::ranges::find(managed, window) != managed.end()) return window;
            ::poll(nullptr, 0, 1000);
        }
        return std::nullopt;
    }
    // Shows another workspace, as a pager's click does.
    void showWorkspace(long number) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = DefaultRootWindow(dpy_);
        event.xclient.message_type = XInternAtom(dpy_, "_NET_CURRENT_DESKTOP", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = number;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(dpy_, False);
    }

  private:
    template <class T>
    std::vector<T> property(Window window, const char* name, Atom type, long length) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<T> values;
        if (XGetWindowProperty(dpy_, window, XInternAtom(dpy_, name, False), 0, length, False, type,
                               &actual, &format, &count, &after, &data) == Success &&
            data && actual == type && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) values.push_back(static_cast<T>(items[i]));
        }
        if (data) XFree(data);
        return values;
    }

    Display* dpy_;
};

// The welcome of a first run shows. Covered by another window, it comes to the front, active, when
// the person starts Duvela again; left on another workspace, it comes to the one in view.
TEST_F(OneCopy, ASecondStartBringsTheWindowForwardFromUnderAnotherAndFromAnotherWorkspace) {
    if (IsSkipped()) return;
    if (!testing::Openbox::installed()) GTEST_SKIP() << "openbox is not installed";
    testing::TemporaryDirectory wmHome;
    testing::Openbox wm(server->displayName(), wmHome.path());
    ASSERT_TRUE(wm.managing());
    Desk desk(server->displayName());
    ASSERT_TRUE(desk.display());
    testing::TemporaryDirectory home;
    Program first(home.path(), server->displayName(), {.name = "-first"});
    std::optional<Window> welcome;
    ASSERT_TRUE(first.await(
        [&] {
            return (welcome = desk.windowOf(first.pid(), "Duvela")) && desk.active() == welcome;
        },
        60s))
        << first.errors();
    const auto inFront = [&](Window window) {
        const auto stacking = desk.list("_NET_CLIENT_LIST_STACKING");
        return desk.active() == window && !stacking.empty() && stacking.back() == window;
    };
    const auto startAgain = [&](const std::string& name) {
        Program second(home.path(), server->displayName(), {.name = name});
        EXPECT_TRUE(exitedZero(second.waitFor(60s))) << second.errors();
    };

    // The cover, made active as a task bar makes a window active.
    const auto cover = desk.cover(wm);
    ASSERT_TRUE(cover);
    wm.restore(*cover);
    ASSERT_TRUE(wm.caughtUp());
    ASSERT_TRUE(first.await([&] { return inFront(*cover); }, 60s));
    startAgain("-second");
    EXPECT_TRUE(first.await([&] { return inFront(*welcome); }, 60s))
        << "active " << desk.active().value_or(0) << ", welcome " << *welcome;

    desk.showWorkspace(1);
    ASSERT_TRUE(first.await(
        [&] {
            return desk.cardinal(DefaultRootWindow(desk.display()), "_NET_CURRENT_DESKTOP") == 1ul;
        },
        60s));
    ASSERT_EQ(desk.cardinal(*welcome, "_NET_WM_DESKTOP"), 0ul);
    startAgain("-third");
    EXPECT_TRUE(first.await(
        [&] { return desk.cardinal(*welcome, "_NET_WM_DESKTOP") == 1ul && inFront(*welcome); },
        60s))
        << "on workspace " << desk.cardinal(*welcome, "_NET_WM_DESKTOP").value_or(99);
    // The person stays where they were: the window came to them, not they to it.
    EXPECT_EQ(desk.cardinal(DefaultRootWindow(desk.display()), "_NET_CURRENT_DESKTOP"), 1ul);

    first.signal(SIGTERM);
    EXPECT_TRUE(exitedZero(first.waitFor(60s))) << first.errors();
}

}  // namespace
}  // namespace duvela
