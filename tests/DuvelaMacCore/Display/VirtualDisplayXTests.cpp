// The virtual display end to end under an embedded X server of each installed kind: made through
// the provider and the session, seen by xrandr in a separate process, placed, switched, watched by
// the event monitor and removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "DuvelaMacCore/Diagnostics/EventMonitor.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/DisplayArrangement.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Display/LoggedXDisplayTest.h"
#include "tests/DuvelaMacCore/Display/SessionSteps.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"

namespace duvela {
namespace {

using duvela::testing::runXTool;

using duvela::testing::createDisplay;
using duvela::testing::destroyDisplay;
using duvela::testing::logLines;

// Looks for a flag among the logged reconfigurations of one display. A line without a display
// number counts as display 0. A line for the wanted display must have a flags entry, because
// reading a missing key from a const JSON object is not allowed.
bool hasFlag(const std::vector<nlohmann::json>& lines, std::uint32_t display,
             std::string_view flag) {
    for (const auto& l : lines)
        if (l.value("display", 0u) == display)
            for (const auto& f : l["flags"])
                if (f == flag) return true;
    return false;
}

// A desktop that reacts slowly: a display the server has made is listed only `delay` later, and
// one it has removed stays listed that long. The delays are main-queue timers, so they pass only
// while the main loop runs.
class SlowListing final : public platform::DisplaySystem,
                          public std::enable_shared_from_this<SlowListing> {
  public:
    // Wraps a real X display and changes only what is listed and when; the modes, configuration
    // and callbacks go straight through. Objects must be owned by a shared_ptr, because the timers
    // reach back through weak_from_this().
    SlowListing(std::shared_ptr<platform::LinuxX11Display> x,
                std::shared_ptr<platform::MainQueue> main, std::uint64_t delayNs)
        : x_(std::move(x)), main_(std::move(main)), delayNs_(delayNs) {}

    // Compares the server's list with what earlier calls saw. With a delay of 200 ms, a display
    // that turns up in a later call is left out until its timer fires, and one that vanishes is
    // added back for as long. The delay counts from the call that first notices the change, not
    // from the change itself, so the caller has to keep asking. A failed query is passed on and
    // leaves the state as it was.
    std::optional<std::vector<platform::DisplayID>> onlineDisplays() override {
        auto ids = x_->onlineDisplays();
        if (!ids) return ids;
        // A timer may fire after this object is gone. The weak pointer lets it do nothing then,
        // without keeping the object alive.
        std::weak_ptr<SlowListing> weak = weak_from_this();
        // The insert stands first in the condition so that the displays of the first call are
        // remembered too. They were there from the start and are not hidden. A display made before
        // that first call would therefore appear without delay.
        for (auto id : *ids)
            if (known_.insert(id).second && !first_) {
                hidden_.insert(id);
                main_->postAfter(delayNs_, [weak, id] {
                    if (auto self = weak.lock()) self->hidden_.erase(id);
                });
            }
        // The insert into lingering_ succeeds once per disappearance, so repeated calls do not
        // start a second timer for the same display.
        for (auto id : known_)
            if (std::find(ids->begin(), ids->end(), id) == ids->end() &&
                lingering_.insert(id).second)
                main_->postAfter(delayNs_, [weak, id] {
                    if (auto self = weak.lock()) {
                        self->lingering_.erase(id);
                        // Forgetting the display here means that the same number counts as new,
                        // and is delayed again, if the server brings it back.
                        self->known_.erase(id);
                    }
                });
        first_ = false;
        std::erase_if(*ids, [&](auto id) { return hidden_.contains(id); });
        // The search avoids a double entry when a display has come back while its old entry still
        // lingers.
        for (auto id : lingering_)
            if (std::find(ids->begin(), ids->end(), id) == ids->end()) ids->push_back(id);
        return ids;
    }
    platform::DisplayID mainDisplay() override { return x_->mainDisplay(); }
    // A display that is still hidden has no facts either, so that looking it up directly does not
    // give it away early.
    std::optional<platform::DisplayFacts> facts(platform::DisplayID id) override {
        return hidden_.contains(id) ? std::nullopt : x_->facts(id);
    }
    std::optional<std::vector<platform::DisplayModeFacts>> modes(platform::DisplayID id) override {
        return x_->modes(id);
    }
    platform::DisplayOutcome setMode(platform::DisplayID id,
                                     const platform::DisplayModeFacts& m) override {
        return x_->setMode(id, m);
    }
    std::expected<std::unique_ptr<platform::DisplayConfiguration>, platform::DisplayError>
    beginConfiguration() override {
        return x_->beginConfiguration();
    }
    std::uint64_t addReconfigurationCallback(ReconfigurationCallback callback) override {
        return x_->addReconfigurationCallback(std::move(callback));
    }
    void removeReconfigurationCallback(std::uint64_t token) override {
        x_->removeReconfigurationCallback(token);
    }
    void processEvents(double seconds) override { x_->processEvents(seconds); }

  private:
    std::shared_ptr<platform::LinuxX11Display> x_;
    std::shared_ptr<platform::MainQueue> main_;
    std::uint64_t delayNs_;
    bool first_ = true;
    std::set<platform::DisplayID> known_, hidden_, lingering_;
};

VirtualDisplayConfig standardConfig() {
    return VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                        ModeUnits::points, 220);
}

class VirtualDisplayX : public duvela::testing::LoggedXDisplayTest {
  protected:
    void SetUp() override {
        LoggedXDisplayTest::SetUp();
        // A return from the base SetUp does not end this one, so a skip or a fatal failure has to
        // be checked again before the members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        mainQueue = std::make_shared<platform::ManualMainQueue>();
        // Plays one turn of the main loop: it takes in X events for the given seconds, then runs
        // what they and earlier steps left on the main queue. Nothing on this queue moves unless a
        // test pumps it.
        pump = [this](double slice) {
            x->processEvents(slice);
            mainQueue->runUntilIdle();
        };
    }

    // The connection passed in serves both as the display system and as the source of the
    // provider's runtime. A session on a second connection thus acts like another running copy,
    // though the logger and main queue are shared. The termination queue is separate from the main
    // queue.
    std::shared_ptr<VirtualDisplaySession> makeSession(
        std::shared_ptr<platform::LinuxX11Display> on, VirtualDisplayConfig config) {
        auto provider = std::make_shared<CGVirtualDisplayProvider>(
            on->runtime(), platform::AsioSerialQueue::create("test.termination"));
        return std::make_shared<VirtualDisplaySession>(logger, std::move(config), on, provider,
                                                       mainQueue);
    }

    // Each call asks the server afresh, so a listing has to be taken again after every change.
    std::string monitors() { return runXTool(server->displayName(), {"xrandr", "--listmonitors"}); }

    std::shared_ptr<platform::ManualMainQueue> mainQueue;
    EventPump pump;
};

TEST_P(VirtualDisplayX, CreatePlaceSwitchAndDestroy) {
    // Declared before the monitor, whose callback writes into it, so that it is destroyed later.
    // The monitor is started before the display is made, or the add event would be missed.
    std::vector<MonitorEvent> events;
    auto monitor = EventMonitor::create(
        logger, [&](const MonitorEvent& e) { events.push_back(e); }, x, x, mainQueue);
    monitor->start();

    auto session = makeSession(x, standardConfig());
    auto created = createDisplay(*session, *mainQueue);
    ASSERT_TRUE(created) << created.error().description();
    const auto id = created->displayID;
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(created->modeMatches);
    EXPECT_FALSE(created->modeSelected);
    EXPECT_EQ(created->info.pixelWidth, 2136);
    EXPECT_EQ(created->info.vendor, 31354u);
    auto listing = monitors();
    // The blank before the width and the slash after it keep the search from matching part of
    // another number in the xrandr line.
    EXPECT_NE(listing.find(" 2136/"), std::string::npos) << listing;
    EXPECT_NE(listing.find("x1502/"), std::string::npos) << listing;
    ASSERT_EQ(logLines(*logger, "display_created").size(), 1u);
    // The main loop runs between the steps, as it does in the application.
    pump(0.05);

    EXPECT_EQ(DisplayArrangement::apply(*x, id, PhonePlacement::right), 0);
    // The phone is centred on the main display's height: (900 - 751) / 2 = 74.5, which becomes 75.
    // Its left edge meets the main display's right edge at 1440.
    EXPECT_EQ(DisplayProbe::info(*x, id).bounds, (PointRect{1440, 75, 1068, 751}));
    pump(0.05);
    EXPECT_EQ(DisplayArrangement::apply(*x, id, PhonePlacement::left), 0);
    EXPECT_EQ(DisplayProbe::info(*x, id).bounds, (PointRect{-1068, 75, 1068, 751}));
    // Coordinates are relative to the main display, so it stays at the origin while the phone on
    // its left gets a negative x.
    EXPECT_EQ(DisplayProbe::info(*x, x->mainDisplay()).bounds, (PointRect{0, 0, 1440, 900}));
    // The main display cannot be placed beside itself; the call answers with a status other than
    // 0.
    EXPECT_EQ(DisplayArrangement::apply(*x, x->mainDisplay(), PhonePlacement::left), 1001);
    pump(0.05);

    std::optional<std::pair<VirtualDisplaySession::ModeSwitch, JSONValue>> result;
    session->switchMode(890, 626, true, true, 2.0, 0.6,
                        [&](auto m, JSONValue outcome) { result.emplace(m, std::move(outcome)); });
    mainQueue->pumpUntil([&] { return result.has_value(); }, 10'000'000'000);
    ASSERT_TRUE(result);
    auto [switched, outcome] = *result;
    ASSERT_TRUE(switched.status);
    EXPECT_EQ(*switched.status, 0);
    EXPECT_EQ(switched.info.modeWidth, 890);
    EXPECT_EQ(switched.info.pixelHeight, 1252);
    ASSERT_NE(outcome.asObject(), nullptr);
    // Left of the main display it keeps the edge it shares with it.
    EXPECT_EQ(switched.info.bounds.x + switched.info.bounds.width, 0);
    // The earlier text still describes the old mode. The new width is 890 * 2 = 1780 pixels.
    listing = monitors();
    EXPECT_NE(listing.find(" 1780/"), std::string::npos) << listing;

    // Lets events that are still on their way reach the monitor before its log lines are read.
    pump(0.05);
    auto reconfigurations = logLines(*logger, "cg_reconfiguration");
    EXPECT_TRUE(hasFlag(reconfigurations, id, "add"));
    EXPECT_FALSE(logLines(*logger, "screen_parameters_changed").empty());
    EXPECT_TRUE(hasFlag(reconfigurations, id, "moved")) << nlohmann::json(reconfigurations).dump();
    EXPECT_TRUE(hasFlag(reconfigurations, id, "setMode"));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const MonitorEvent& e) {
        return e.kind == MonitorEvent::Kind::displayReconfigured && e.displayID == id;
    }));

    auto gone = destroyDisplay(*session, *mainQueue);
    EXPECT_TRUE(gone);
    EXPECT_EQ(session->displayID(), 0u);
    // A second destroy has nothing to remove, so its result is empty, and the count below shows
    // that it logged no second line.
    EXPECT_FALSE(destroyDisplay(*session, *mainQueue));
    listing = monitors();
    EXPECT_EQ(listing.find(" 1780/"), std::string::npos) << listing;
    pump(0.05);
    EXPECT_TRUE(hasFlag(logLines(*logger, "cg_reconfiguration"), id, "remove"));
    EXPECT_EQ(logLines(*logger, "display_destroyed").size(), 1u);

    // The two verdicts come first in a fixed order, while the class lines are looked for anywhere
    // after them.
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
    ASSERT_TRUE(createDisplay(*first, *mainQueue));
    EXPECT_EQ(first->config().serialNumber, 3u);

    // A connection of its own makes the server see another client. The first session's display is
    // online by now, so its serial 3 is taken.
    auto otherCopy = platform::LinuxX11Display::open(server->displayName());
    ASSERT_TRUE(otherCopy);
    auto second = makeSession(*otherCopy, standardConfig());
    auto created = createDisplay(*second, *mainQueue);
    ASSERT_TRUE(created) << created.error().description();
    EXPECT_EQ(second->config().serialNumber, 4u);
    auto lines = logLines(*logger, "display_created");
    ASSERT_EQ(lines.size(), 2u);
    // Only serial 4 is listed: serial 3 was passed over because it was online, without an attempt
    // to create it.
    EXPECT_EQ(lines[1]["identity_attempts"],
              nlohmann::json::parse(R"([{"serial":4,"reason":"online_conflict","result":"ok"}])"));
    // The main display and one from each session.
    EXPECT_EQ(DisplayProbe::allDisplays(*x).size(), 3u);

    // The second copy's display goes with its connection.
    second.reset();
    // The arrow reaches the shared_ptr held inside the expected value, so this drops a reference
    // and calls nothing on the display. The session has to go first, because it holds the
    // connection too.
    otherCopy->reset();
    EXPECT_EQ(DisplayProbe::allDisplays(*x).size(), 2u);
    destroyDisplay(*first, *mainQueue);
}

TEST_P(VirtualDisplayX, ADisplayEndedByAnotherClientRunsTheTerminationHandler) {
    auto session = makeSession(x, standardConfig());
    auto created = createDisplay(*session, *mainQueue);
    ASSERT_TRUE(created);
    pump(0.05);
    // The name is needed by the xrandr commands and has to be read while the display still exists.
    // Under Xvfb the display is removed as a monitor, on the other servers by switching its output
    // off.
    auto name = x->facts(created->displayID)->name;
    if (GetParam() == duvela::testing::XKind::xvfb)
        runXTool(server->displayName(), {"xrandr", "--delmonitor", name});
    else
        runXTool(server->displayName(), {"xrandr", "--output", name, "--off"});
    // The handler runs on the provider's own queue: wait for its line, bounded.
    bool fired = false;
    // At most 500 turns of 0.01 seconds, about five seconds of event processing. The loop ends as
    // soon as the line is in the log.
    for (int i = 0; i < 500 && !fired; ++i) {
        pump(0.01);
        fired = !logLines(*logger, "termination_handler_fired").empty();
    }
    EXPECT_TRUE(fired);
    EXPECT_FALSE(DisplayProbe::info(*x, created->displayID).isActive);
    destroyDisplay(*session, *mainQueue);
}

// Uses a real main loop in place of the manual queue, to show that create and destroy wait without
// blocking it. The session sees displays through the slow listing, so both waits last at least 200
// ms, and a 1 ms heartbeat counts the turns the loop makes meanwhile. The whole sequence runs
// inside main->run(): create is posted, its callback starts destroy, and the callback of that
// stops the loop. The results are checked only after the loop has ended.
TEST_P(VirtualDisplayX, CreateAndDestroyCompleteOnTheProductionMainLoopWhileItKeepsRunning) {
    constexpr std::uint64_t ms = 1'000'000;
    auto main = std::make_shared<platform::AsioMainQueue>();
    x->deliverEventsOn(main);
    auto listing = std::make_shared<SlowListing>(x, main, 200 * ms);
    auto provider = std::make_shared<CGVirtualDisplayProvider>(
        x->runtime(), platform::AsioSerialQueue::create("test.termination"));
    auto session =
        std::make_shared<VirtualDisplaySession>(logger, standardConfig(), listing, provider, main);
    std::vector<std::pair<platform::DisplayID, std::uint32_t>> changes;
    // Registered on the X display itself, not on the slow listing, so changes are recorded when
    // they arrive, without the added delay.
    x->addReconfigurationCallback([&](auto id, auto flags) { changes.emplace_back(id, flags); });
    int ticks = 0;
    auto heartbeat = main->postRepeating(ms, ms, [&] { ++ticks; });

    // Two layers: the optional tells whether the callback ran at all, the expected inside it
    // whether the create succeeded. The checks after the loop take them in that order.
    std::optional<std::expected<VirtualDisplaySession::Created, VirtualDisplayError>> created;
    std::optional<double> gone;
    int ticksDuringCreate = 0, ticksDuringDestroy = 0;
    bool addHeardDuringCreate = false;
    int before = 0;
    main->post([&] {
        // The count is taken inside the posted task, just before create starts, so that ticks from
        // before the wait are left out.
        before = ticks;
        session->create(5.0, [&](auto made) {
            created = std::move(made);
            ticksDuringCreate = ticks - before;
            // Only changes recorded so far are searched, which proves that the event was delivered
            // during the wait and not after it. A failed create has no display ID to compare with.
            if (*created)
                for (const auto& [id, flags] : changes)
                    addHeardDuringCreate = addHeardDuringCreate ||
                                           (id == (*created)->displayID && (flags & 0x10) != 0);
            before = ticks;
            session->destroy(10.0, [&](std::optional<double> seconds) {
                gone = seconds;
                ticksDuringDestroy = ticks - before;
                // The heartbeat would go on repeating, so it is cancelled before the loop is
                // stopped.
                heartbeat.cancel();
                main->stop();
            });
        });
    });
    // However slow the machine, the loop ends.
    main->postAfter(60'000 * ms, [&] { main->stop(); });
    // Blocks until one of the two stop calls runs. If the 60 second limit gets there first, the
    // results stay empty and the checks below fail instead of the test hanging.
    main->run();

    ASSERT_TRUE(created);
    ASSERT_TRUE(*created) << (*created).error().description();
    ASSERT_TRUE((*created)->appearSeconds);
    // The listing holds a new display back for 200 ms, so a shorter time would mean that the
    // session had not waited for it to be listed.
    EXPECT_GE(*(*created)->appearSeconds, 0.2);
    EXPECT_TRUE((*created)->modeMatches);
    ASSERT_TRUE(gone);
    EXPECT_GE(*gone, 0.2);
    // Other work of the main queue ran during both waits, the display's events among it.
    EXPECT_GT(ticksDuringCreate, 0);
    EXPECT_GT(ticksDuringDestroy, 0);
    EXPECT_TRUE(addHeardDuringCreate);
    EXPECT_EQ(logLines(*logger, "display_destroyed").size(), 1u);
}

// Runs each test above once for every kind of X server found on the machine, with the kind in the
// test's name.
INSTANTIATE_TEST_SUITE_P(EmbeddedServers, VirtualDisplayX,
                         ::testing::ValuesIn(duvela::testing::installedXKinds()),
                         duvela::testing::xKindTestName);

}  // namespace
}  // namespace duvela
