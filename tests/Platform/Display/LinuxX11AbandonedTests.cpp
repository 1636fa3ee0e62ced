// A copy killed while it shows a virtual display leaves the display on the server; the next copy
// to start clears it away before it builds anything, and leaves the displays of running copies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/LinuxX11Display.h"
#include "tests/support/KilledDisplayOwner.h"
#include "tests/support/XServerFixture.h"

namespace duvela::platform {
namespace {

using duvela::testing::runXTool;
using duvela::testing::XServerTest;

class LinuxX11AbandonedTest : public XServerTest {};

TEST_P(LinuxX11AbandonedTest, TheDisplayOfAKilledCopyIsClearedAtTheNextStart) {
    struct Case {
        const char* what;
        // Whether another copy wrote the registry after the kill, which leaves the killed
        // display's entry out (its name with it) but not what the display left on the server.
        bool registryWrittenSince;
        std::string name;
    };
    const Case cases[] = {
        {"the registry as the killed copy left it", false, "killed"},
        {"the registry written by another copy since", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each on a fresh desktop.
        server.reset();
        auto started = EmbeddedXServer::start({.kind = GetParam()});
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);

        // A running copy's display is no one's leftover.
        auto running = LinuxX11Display::open(server->displayName());
        ASSERT_TRUE(running);
        std::optional<DisplayID> kept;
        if (!c.registryWrittenSince)
            kept = (*running)->createVirtualDisplay({.name = "running", .terminated = {}});
        const auto killed =
            duvela::testing::leaveDisplayOfKilledCopy(server->displayName(), "killed");
        ASSERT_TRUE(killed);
        EXPECT_NE(runXTool(server->displayName(), {"xrandr", "--listmonitors"}).find("Monitors: 2"),
                  std::string::npos);
        if (c.registryWrittenSince)
            kept = (*running)->createVirtualDisplay({.name = "running", .terminated = {}});
        ASSERT_TRUE(kept);

        auto opened = LinuxX11Display::open(server->displayName());
        ASSERT_TRUE(opened);
        auto& next = **opened;
        using Abandoned = LinuxX11Display::AbandonedDisplay;
        EXPECT_EQ(next.clearAbandonedDisplays(), (std::vector<Abandoned>{{*killed, c.name}}));
        EXPECT_EQ(next.clearAbandonedDisplays(), std::vector<Abandoned>{});
        const auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
        EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
        const auto screen = runXTool(server->displayName(), {"xrandr", "--current"});
        EXPECT_NE(screen.find("current 1440 x 900"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("-duvela-"), std::string::npos) << screen;

        // The running copy's display is still there to be shown.
        ASSERT_TRUE((*running)->applyVirtualDisplaySettings(*kept, false, {{640, 480, 60.0}}));
        EXPECT_EQ(next.onlineDisplays().value_or(std::vector<DisplayID>{}).size(), 2u);
        (*running)->removeVirtualDisplay(*kept);
    }
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, LinuxX11AbandonedTest,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela::platform
