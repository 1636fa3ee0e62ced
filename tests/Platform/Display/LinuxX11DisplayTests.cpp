/*
 * Runs the X11 display service against a real X server that the fixture starts, once for each
 * installed kind of server. The tests open the service by the server's display name, create a
 * virtual display and apply a mode to it, then compare what the service reports with what xrandr,
 * a second connection or a second copy of the service sees. The positions they expect count on a
 * main display of 1440 x 900, with the new display to the right of it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Display/LinuxX11DisplayMap.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/XServerFixture.h"

namespace duvela::platform {
namespace {

using duvela::testing::XServerTest;

using duvela::testing::runXTool;

class LinuxX11DisplayTest : public XServerTest {};

TEST_P(LinuxX11DisplayTest, MakesAHiDPIDisplayThatXrandrSees) {
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display) << platform::LinuxX11Display::description(display.error());
    auto& x = **display;
    auto ids = x.onlineDisplays();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 1u);
    auto main = x.facts(x.mainDisplay());
    ASSERT_TRUE(main);
    // One pixel to a point here, so this width of 1440 is also the x at which the virtual displays
    // of the other tests begin.
    EXPECT_EQ(main->bounds, (PointRect{0, 0, 1440, 900}));

    auto id = x.createVirtualDisplay({.name = "Duvela 1068x751",
                                      .maxPixelsWide = 2136,
                                      .maxPixelsHigh = 1502,
                                      .widthMillimeters = 246.6,
                                      .heightMillimeters = 173.4,
                                      .vendor = 31354,
                                      .product = 259,
                                      .serial = 3,
                                      .terminated = {}});
    ASSERT_TRUE(id);
    // With the HiDPI argument true the mode is given in points and has twice as many pixels each
    // way: 1068 x 751 becomes 2136 x 1502, which just fits the maximum asked for above.
    ASSERT_TRUE(x.applyVirtualDisplaySettings(*id, true, {{1068, 751, 60.0}}));
    auto facts = x.facts(*id);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->bounds, (PointRect{1440, 0, 1068, 751}));
    ASSERT_TRUE(facts->currentMode);
    EXPECT_EQ(facts->currentMode->pixelWidth, 2136);
    // A RandR mode holds a pixel clock and line totals instead of a rate, so the rate worked out
    // from it can be slightly off 60.
    EXPECT_NEAR(facts->currentMode->refreshRate, 60.0, 0.01);
    EXPECT_EQ(facts->serial, 3u);
    auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    // xrandr prints a monitor's size as pixels/millimeters for the width, an x, then the same for
    // the height, so these patterns match the pixel counts and not the millimeters.
    EXPECT_NE(monitors.find(" 2136/"), std::string::npos) << monitors;
    EXPECT_NE(monitors.find("x1502/"), std::string::npos) << monitors;

    x.removeVirtualDisplay(*id);
    EXPECT_EQ(x.onlineDisplays()->size(), 1u);
    monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    EXPECT_EQ(monitors.find(" 2136/"), std::string::npos) << monitors;
}

TEST_P(LinuxX11DisplayTest, ADisplayLeftByACopyThatDiedIsClearedAway) {
    VirtualDisplayRequest request{.name = "left behind",
                                  .maxPixelsWide = 1000,
                                  .maxPixelsHigh = 800,
                                  .widthMillimeters = 100,
                                  .heightMillimeters = 80,
                                  .vendor = 31354,
                                  .product = 259,
                                  .serial = 3,
                                  .terminated = {}};
    // The child opens its connection after the fork, so no X connection made here is shared
    // between the two processes, and the server sees the child's connection close when it ends.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A copy that ends without removing its display: no destructor runs after _exit.
        auto other = LinuxX11Display::open(server->displayName());
        bool ok = other && (*other)->applyVirtualDisplaySettings(
                               *(*other)->createVirtualDisplay(request), false, {{1000, 800, 60}});
        // The exit status carries the result, because a failed expectation in the child would not
        // reach the test running in the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display);
    auto& x = **display;
    // The dead copy's display is not counted even before this copy creates one of its own.
    EXPECT_EQ(x.onlineDisplays()->size(), 1u);
    auto id = x.createVirtualDisplay(request);
    ASSERT_TRUE(id);
    ASSERT_TRUE(x.applyVirtualDisplaySettings(*id, false, {{1000, 800, 60}}));
    auto online = x.onlineDisplays().value_or(std::vector<DisplayID>{});
    std::string names;
    for (auto d : online) names += x.facts(d)->name + " ";
    EXPECT_EQ(online.size(), 2u) << names;
    // Starting at 1440, right beside the main display, shows that the 1000 pixels of the dead
    // copy's display take up no room in the layout.
    EXPECT_EQ(x.facts(*id)->bounds, (PointRect{1440, 0, 1000, 800}));
    auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    EXPECT_NE(monitors.find("Monitors: 2"), std::string::npos) << monitors;
}

TEST_P(LinuxX11DisplayTest, ListsTheWindowsOfOtherClients) {
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display);
    // This is the whole environment of the spawned program, so it connects to the test's server
    // and not to the desktop of whoever runs the tests.
    std::string displayVar = "DISPLAY=" + server->displayName();
    std::vector<std::string> args{"xev", "-geometry", "300x200+100+50"};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which therefore has to stay unchanged until the
    // spawn is done; the null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {displayVar.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // xev prints each event it receives, which would flood the test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xev", &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) GTEST_SKIP() << "xev is not installed";
    std::optional<WindowFacts> found;
    // The window appears some time after the spawn, so the list is read again after each round of
    // events, and the loop gives up after 500 rounds.
    for (int i = 0; i < 500 && !found; ++i) {
        (*display)->processEvents(0.01);
        for (const auto& w : (*display)->onScreenWindows())
            // xev draws a border of 2 pixels around its 300 x 200 window.
            if (w.bounds == PointRect{100, 50, 304, 204}) found = w;
    }
    // Ended and waited for before the first assertion, so that a failed one leaves neither a
    // running xev nor a zombie.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->layer, 0);
    EXPECT_FALSE(found->owner);
}

TEST_P(LinuxX11DisplayTest, TheDisplayMapPlacesEveryDisplayAsTheDisplayServiceSeesIt) {
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display);
    auto& x = **display;
    auto id = x.createVirtualDisplay(
        {.name = "mapped", .maxPixelsWide = 2136, .maxPixelsHigh = 1502, .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(x.applyVirtualDisplaySettings(*id, true, {{1068, 751, 60.0}}));

    // A backend's map reads the server on a connection of its own.
    auto connection = LinuxX11Connection::open(server->displayName());
    ASSERT_TRUE(connection);
    auto map = LinuxX11DisplayMap::on(*connection);
    ASSERT_TRUE(map);
    auto places = map->places();
    ASSERT_TRUE(places);
    // The order matters below: the main display comes first, then the virtual one.
    ASSERT_EQ(places->size(), 2u);
    const auto main = x.facts(x.mainDisplay());
    const auto facts = x.facts(*id);
    ASSERT_TRUE(main && facts);
    // A host stretched over a grown screen shows through a monitor of its own.
    const std::string mainMonitor =
        GetParam() == duvela::testing::XKind::xvfb ? "DUVELA-HOST" : main->name;
    EXPECT_EQ((*places)[0],
              (LinuxX11DisplayMap::Place{main->id, mainMonitor, main->pixelBounds, main->bounds,
                                         1.0, true, main->currentMode->refreshRate}));
    // The scale is pixels over points, 2136 / 1068 = 2, where the main display has 1.
    EXPECT_EQ((*places)[1], (LinuxX11DisplayMap::Place{*id, facts->name, facts->pixelBounds,
                                                       facts->bounds, 2.0, false, 60.0}));
    // Only the size is doubled. The origin stays at 1440, since the display touches the main one,
    // whose pixels and points are the same.
    EXPECT_EQ(facts->pixelBounds, (PixelRect{1440, 0, 2136, 1502}));
    // Each is a monitor that xrandr lists.
    auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    for (const auto& place : *places)
        EXPECT_NE(monitors.find(place.monitor), std::string::npos) << monitors;

    x.removeVirtualDisplay(*id);
    // The map was made before the removal and is not opened again, so it has to learn of the
    // change from the server.
    EXPECT_FALSE(map->place(*id));
    EXPECT_TRUE(map->place(main->id));
}

TEST_P(LinuxX11DisplayTest, EventsAreReadOnTheQueueTheDisplayDeliversThemOn) {
    auto display = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(display);
    auto clock = std::make_shared<ManualClock>();
    auto main = std::make_shared<ManualMainQueue>(clock);
    (*display)->deliverEventsOn(main);
    std::vector<std::pair<DisplayID, std::uint32_t>> changes;
    // Turns false at the first callback that arrives outside the queue and stays so, which lets
    // one check at the end cover them all.
    bool onMain = true;
    (*display)->addReconfigurationCallback([&](DisplayID id, std::uint32_t flags) {
        onMain = onMain && main->isCurrent();
        changes.emplace_back(id, flags);
    });

    // Another client adds a display: its events reach the callbacks without any pump.
    auto other = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(other);
    auto id = (*other)->createVirtualDisplay({.name = "other", .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE((*other)->applyVirtualDisplaySettings(*id, false, {{800, 600, 60.0}}));
    // Looks for an add of this display only, as changes to other displays may be reported in
    // between.
    auto added = [&] {
        return std::any_of(changes.begin(), changes.end(), [&](const auto& c) {
            return c.first == *id && (c.second & DisplayChange::add);
        });
    };
    // Running the clock is what lets the queue work; the test never calls processEvents itself.
    EXPECT_TRUE(clock->runUntil(added, std::chrono::seconds(20)));
    EXPECT_TRUE(onMain);

    // The display's own changes too: events that its replies left in Xlib's queue are read.
    changes.clear();
    // The list was emptied first, so an add found below was reported after this point.
    auto own = (*display)->createVirtualDisplay({.name = "own", .terminated = {}});
    ASSERT_TRUE(own);
    ASSERT_TRUE((*display)->applyVirtualDisplaySettings(*own, false, {{640, 480, 60.0}}));
    EXPECT_TRUE(clock->runUntil(
        [&] {
            return std::any_of(changes.begin(), changes.end(), [&](const auto& c) {
                return c.first == *own && (c.second & DisplayChange::add);
            });
        },
        std::chrono::seconds(20)));
    // The callback holds references to the list, the flag and the queue, which are declared after
    // the display and so would be destroyed before it. Closing both copies here ends them while
    // those still exist.
    other->reset();
    display->reset();
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, LinuxX11DisplayTest,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela::platform
