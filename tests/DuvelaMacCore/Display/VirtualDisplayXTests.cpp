// The virtual display end to end under an embedded X server of each installed kind: made through
// the provider and the session, seen by xrandr in a separate process, placed, switched, watched by
// the event monitor and removed again.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "DuvelaMacCore/Diagnostics/EventMonitor.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Display/LoggedXDisplayTest.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela {
namespace {

using duvela::testing::runXTool;

using duvela::testing::logLines;

bool hasFlag(const std::vector<nlohmann::json>& lines, std::uint32_t display,
             std::string_view flag) {
    for (const auto& l : lines)
        if (l.value("display", 0u) == display)
            for (const auto& f : l["flags"])
                if (f == flag) return true;
    return false;
}

VirtualDisplayConfig standardConfig() {
    return VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                        ModeUnits::points, 220);
}

class VirtualDisplayX : public duvela::testing::LoggedXDisplayTest {
  protected:
    void SetUp() override {
        LoggedXDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mainQueue = std::make_shared<platform::ManualMainQueue>();
        pump = [this](double slice) {
            x->processEvents(slice);
            mainQueue->runUntilIdle();
        };
    }

    std::shared_ptr<VirtualDisplaySession> makeSession(
        std::shared_ptr<platform::LinuxX11Display> on, VirtualDisplayConfig config) {
        auto provider = std::make_shared<CGVirtualDisplayProvider>(on->runtime());
        return std::make_shared<VirtualDisplaySession>(logger, std::move(config), on, provider,
                                                       [this, on](double slice) {
                                                           on->processEvents(slice);
                                                           mainQueue->runUntilIdle();
                                                       });
    }

    std::string monitors() { return runXTool(server->displayName(), {"xrandr", "--listmonitors"}); }

    std::shared_ptr<platform::ManualMainQueue> mainQueue;
    EventPump pump;
};

TEST_P(VirtualDisplayX, CreatePlaceSwitchAndDestroy) {
    std::vector<MonitorEvent> events;
    auto monitor = EventMonitor::create(
        logger, [&](const MonitorEvent& e) { events.push_back(e); }, x, x, mainQueue);
    monitor->start();

    auto session = makeSession(x, standardConfig());
    auto created = session->create(5.0);
    ASSERT_TRUE(created) << created.error().description();
    const auto id = created->displayID;
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(created->modeMatches);
    EXPECT_FALSE(created->modeSelected);
    EXPECT_EQ(created->info.pixelWidth, 2136);
    EXPECT_EQ(created->info.vendor, 31354u);
    auto listing = monitors();
    EXPECT_NE(listing.find(" 2136/"), std::string::npos) << listing;
    EXPECT_NE(listing.find("x1502/"), std::string::npos) << listing;
    ASSERT_EQ(logLines(*logger, "display_created").size(), 1u);
    // The main loop runs between the steps, as it does in the application.
    pump(0.05);

    EXPECT_EQ(DisplayArrangement::apply(*x, id, PhonePlacement::right), 0);
    EXPECT_EQ(DisplayProbe::info(*x, id).bounds, (CGRectLike{1440, 75, 1068, 751}));
    pump(0.05);
    EXPECT_EQ(DisplayArrangement::apply(*x, id, PhonePlacement::left), 0);
    EXPECT_EQ(DisplayProbe::info(*x, id).bounds, (CGRectLike{-1068, 75, 1068, 751}));
    EXPECT_EQ(DisplayProbe::info(*x, x->mainDisplay()).bounds, (CGRectLike{0, 0, 1440, 900}));
    EXPECT_EQ(DisplayArrangement::apply(*x, x->mainDisplay(), PhonePlacement::left), 1001);
    pump(0.05);

    auto [switched, outcome] = session->switchMode(890, 626, true, true, 2.0, 0.6);
    ASSERT_TRUE(switched.status);
    EXPECT_EQ(*switched.status, 0);
    EXPECT_EQ(switched.info.modeWidth, 890);
    EXPECT_EQ(switched.info.pixelHeight, 1252);
    ASSERT_NE(outcome.asObject(), nullptr);
    // Left of the main display it keeps the edge it shares with it.
    EXPECT_EQ(switched.info.bounds.x + switched.info.bounds.w, 0);
    listing = monitors();
    EXPECT_NE(listing.find(" 1780/"), std::string::npos) << listing;

    pump(0.05);
    auto reconfigurations = logLines(*logger, "cg_reconfiguration");
    EXPECT_TRUE(hasFlag(reconfigurations, id, "add"));
    EXPECT_FALSE(logLines(*logger, "screen_parameters_changed").empty());
    EXPECT_TRUE(hasFlag(reconfigurations, id, "moved")) << nlohmann::json(reconfigurations).dump();
    EXPECT_TRUE(hasFlag(reconfigurations, id, "setMode"));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const MonitorEvent& e) {
        return e.kind == MonitorEvent::Kind::displayReconfigured && e.displayID == id;
    }));

    auto gone = session->destroy(10.0);
    EXPECT_TRUE(gone);
    EXPECT_EQ(session->displayID(), 0u);
    EXPECT_FALSE(session->destroy(10.0));
    listing = monitors();
    EXPECT_EQ(listing.find(" 1780/"), std::string::npos) << listing;
    pump(0.05);
    EXPECT_TRUE(hasFlag(logLines(*logger, "cg_reconfiguration"), id, "remove"));
    EXPECT_EQ(logLines(*logger, "display_destroyed").size(), 1u);

    auto report = session->provider().verificationReport();
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0], "照合結果: 必要なクラス・セレクタ・型エンコーディングはすべて一致");
    EXPECT_EQ(report[1], "読み戻し用: すべて一致");
    EXPECT_NE(std::find(report.begin(), report.end(), "== CGVirtualDisplay (super: NSObject)"),
              report.end());
    EXPECT_NE(std::find(report.begin(), report.end(), "  - applySettings: B24@0:8@16"),
              report.end());
}

TEST_P(VirtualDisplayX, ASecondCopyPlanningTheSameIdentityMovesToTheNextSerial) {
    auto first = makeSession(x, standardConfig());
    ASSERT_TRUE(first->create(5.0));
    EXPECT_EQ(first->config().serialNumber, 3u);

    auto otherCopy = platform::LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(otherCopy);
    auto second = makeSession(*otherCopy, standardConfig());
    auto created = second->create(5.0);
    ASSERT_TRUE(created) << created.error().description();
    EXPECT_EQ(second->config().serialNumber, 4u);
    auto lines = logLines(*logger, "display_created");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["identity_attempts"],
              nlohmann::json::parse(R"([{"serial":4,"reason":"online_conflict","result":"ok"}])"));
    EXPECT_EQ(DisplayProbe::allDisplays(*x).size(), 3u);

    // The second copy's display goes with its connection.
    second.reset();
    otherCopy->reset();
    EXPECT_EQ(DisplayProbe::allDisplays(*x).size(), 2u);
    first->destroy(10.0);
}

TEST_P(VirtualDisplayX, ADisplayEndedByAnotherClientRunsTheTerminationHandler) {
    auto session = makeSession(x, standardConfig());
    auto created = session->create(5.0);
    ASSERT_TRUE(created);
    pump(0.05);
    auto name = x->facts(created->displayID)->name;
    if (GetParam() == duvela::testing::XKind::xvfb)
        runXTool(server->displayName(), {"xrandr", "--delmonitor", name});
    else
        runXTool(server->displayName(), {"xrandr", "--output", name, "--off"});
    // The handler runs on the provider's own queue: wait for its line, bounded.
    bool fired = false;
    for (int i = 0; i < 500 && !fired; ++i) {
        pump(0.01);
        fired = !logLines(*logger, "termination_handler_fired").empty();
    }
    EXPECT_TRUE(fired);
    EXPECT_FALSE(DisplayProbe::info(*x, created->displayID).isActive);
    session->destroy(10.0);
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, VirtualDisplayX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela
