// Another client of the X server removes a virtual display that this program made: the display
// service reports the display removed, and removing it afterwards, as the owner does, clears away
// what the other client left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Display/LinuxX11Registry.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/XServerFixture.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela::platform {
namespace {

using duvela::testing::runXTool;
using duvela::testing::XServerTest;

enum class Way { deleteMonitor, destroyWindow, deleteRegistry, killClient };

struct Removal {
    const char* what;
    Way way;
    // The registry is where a grown screen keeps the main display's own mode: without it the
    // screen cannot shrink back.
    bool screenShrinksBack;
};

// Does what the removal needs on a connection of its own, as another program would.
void removeAsAnotherClient(const std::string& displayName, Way way, DisplayID id,
                           const std::string& monitor) {
    if (way == Way::deleteMonitor) {
        runXTool(displayName, {"xrandr", "--delmonitor", monitor});
        return;
    }
    ::Display* other = XOpenDisplay(displayName.c_str());
    ASSERT_NE(other, nullptr);
    const auto window = static_cast<Window>(id);
    switch (way) {
        case Way::destroyWindow:
            XDestroyWindow(other, window);
            break;
        case Way::deleteRegistry:
            XDeleteProperty(other, DefaultRootWindow(other),
                            XInternAtom(other, x11::registryProperty, False));
            break;
        case Way::killClient:
            XKillClient(other, window);
            break;
        case Way::deleteMonitor:
            break;
    }
    XSync(other, False);
    XCloseDisplay(other);
}

class LinuxX11RemovalTest : public XServerTest {};

TEST_P(LinuxX11RemovalTest, ADisplayRemovedByAnotherClientIsReportedRemovedAndClearedAway) {
    const Removal removals[] = {
        {"its monitor deleted", Way::deleteMonitor, true},
        {"its window destroyed", Way::destroyWindow, true},
        {"the registry deleted", Way::deleteRegistry, false},
        {"its owner's connection killed", Way::killClient, true},
    };
    for (const auto& removal : removals) {
        SCOPED_TRACE(removal.what);
        // Each on a fresh desktop.
        server.reset();
        auto started = EmbeddedXServer::start({.kind = GetParam()});
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto opened = LinuxX11Display::open(server->displayName());
        ASSERT_TRUE(opened);
        auto display = *opened;
        auto clock = std::make_shared<ManualClock>();
        auto main = std::make_shared<ManualMainQueue>(clock);
        display->deliverEventsOn(main);
        std::vector<std::pair<DisplayID, std::uint32_t>> changes;
        display->addReconfigurationCallback(
            [&](DisplayID id, std::uint32_t flags) { changes.emplace_back(id, flags); });
        bool terminated = false;
        auto id = display->createVirtualDisplay(
            {.name = "removed", .terminated = [&] { terminated = true; }});
        ASSERT_TRUE(id);
        ASSERT_TRUE(display->applyVirtualDisplaySettings(*id, false, {{800, 600, 60.0}}));
        const auto monitor = display->facts(*id)->name;
        // A display on an output of its own shows through that output's monitor, which no client
        // can delete.
        if (removal.way == Way::deleteMonitor && !monitor.starts_with("DUVELA-")) continue;
        auto reported = [&](std::uint32_t flag) {
            return [&, flag] {
                return std::any_of(changes.begin(), changes.end(), [&](const auto& c) {
                    return c.first == *id && (c.second & flag);
                });
            };
        };
        // The owner has seen its display arrive, as it has while a phone watches it.
        ASSERT_TRUE(clock->runUntil(reported(DisplayChange::add), std::chrono::seconds(20)));
        removeAsAnotherClient(server->displayName(), removal.way, *id, monitor);
        EXPECT_TRUE(clock->runUntil(reported(DisplayChange::remove), std::chrono::seconds(20)));
        EXPECT_TRUE(terminated);
        EXPECT_FALSE(display->facts(*id));

        // The owner removes it in turn: nothing of it stays on the server. A killed owner cannot;
        // the next copy to arrange the displays clears its remains away.
        display->removeVirtualDisplay(*id);
        display.reset();
        if (removal.way == Way::killClient) {
            auto next = LinuxX11Display::open(server->displayName());
            ASSERT_TRUE(next);
            auto own = (*next)->createVirtualDisplay({.name = "next", .terminated = {}});
            ASSERT_TRUE(own);
            ASSERT_TRUE((*next)->applyVirtualDisplaySettings(*own, false, {{640, 480, 60.0}}));
            (*next)->removeVirtualDisplay(*own);
        }
        const auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
        EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
        const auto screen = runXTool(server->displayName(), {"xrandr", "--current"});
        if (removal.screenShrinksBack || !monitor.starts_with("DUVELA-")) {
            EXPECT_NE(screen.find("current 1440 x 900"), std::string::npos) << screen;
        }
    }
}

TEST_P(LinuxX11RemovalTest, ADisplayTurnedOffByAnotherClientIsNotReportedRemoved) {
    auto opened = LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(opened);
    auto display = *opened;
    auto id = display->createVirtualDisplay({.name = "turned off", .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(display->applyVirtualDisplaySettings(*id, false, {{800, 600, 60.0}}));
    const auto output = display->facts(*id)->name;
    if (output.starts_with("DUVELA-")) GTEST_SKIP() << "the display has no output to turn off";
    auto clock = std::make_shared<ManualClock>();
    auto main = std::make_shared<ManualMainQueue>(clock);
    display->deliverEventsOn(main);
    std::vector<std::uint32_t> flags;
    display->addReconfigurationCallback([&](DisplayID changed, std::uint32_t f) {
        if (changed == *id) flags.push_back(f);
    });

    runXTool(server->displayName(), {"xrandr", "--output", output, "--off"});
    ASSERT_TRUE(clock->runUntil([&] { return !flags.empty(); }, std::chrono::seconds(20)));
    clock->runUntilIdle();
    for (auto f : flags) EXPECT_FALSE(f & DisplayChange::remove) << f;
    EXPECT_TRUE(std::any_of(flags.begin(), flags.end(),
                            [](std::uint32_t f) { return f & DisplayChange::disabled; }));
    const auto facts = display->facts(*id);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->active);
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, LinuxX11RemovalTest,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela::platform
