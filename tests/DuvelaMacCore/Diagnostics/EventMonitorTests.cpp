/*
 * Checks that display reconfigurations and session changes reach both the run log and the event
 * handler. The fixture builds an EventMonitor over scripted display and session sources and a
 * hand-run main queue, and its handler appends to a vector. The two kinds of event take different
 * routes: a display change is logged at once but delivered when the queue runs, while a session
 * event has reached the handler as soon as fire returns. The later tests count registrations to
 * show that stop and destruction undo what start did.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Diagnostics/EventMonitor.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using duvela::testing::logLines;
using K = MonitorEvent::Kind;

TEST(DisplayChangeFlags, NamesInTableOrder) {
    // 0x11 is 0x01 + 0x10, which gives begin and add; 0x1C08 below is 0x08 + 0x400 + 0x800 +
    // 0x1000, named from the lowest bit up. A bit without a name, such as 0x40, adds nothing to
    // the list.
    EXPECT_EQ(DisplayChangeFlags::names(0x11), (std::vector<std::string>{"begin", "add"}));
    EXPECT_TRUE(DisplayChangeFlags::names(0).empty());
    EXPECT_TRUE(DisplayChangeFlags::names(0x40).empty());
    EXPECT_EQ(DisplayChangeFlags::names(0x1C08),
              (std::vector<std::string>{"setMode", "mirror", "unMirror", "desktopShapeChanged"}));
}

class EventMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
        displays = std::make_shared<platform::ScriptedDisplaySystem>();
        session = std::make_shared<platform::ScriptedSessionEvents>();
        queue = std::make_shared<platform::ManualMainQueue>();
        monitor = EventMonitor::create(
            logger, [this](const MonitorEvent& e) { events.push_back(e); }, displays, session,
            queue);
    }

    // Declared before the logger, so it is destroyed after it: members go in reverse order.
    duvela::testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::ScriptedDisplaySystem> displays;
    std::shared_ptr<platform::ScriptedSessionEvents> session;
    std::shared_ptr<platform::ManualMainQueue> queue;
    std::shared_ptr<EventMonitor> monitor;
    std::vector<MonitorEvent> events;
};

TEST_F(EventMonitorTest, ReconfigurationsAreLoggedThenDeliveredOnTheMainQueue) {
    monitor->start();
    // 0x51 is 0x11 plus the unnamed 0x40. The names drop that bit, so raw_flags is what still
    // shows it.
    displays->notify(7, 0x51);
    auto lines = logLines(*logger, "cg_reconfiguration");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["display"], 7);
    EXPECT_EQ(lines[0]["flags"], nlohmann::json({"begin", "add"}));
    EXPECT_EQ(lines[0]["raw_flags"], 0x51);
    EXPECT_EQ(lines[0]["main_thread"], true);
    EXPECT_TRUE(events.empty());
    queue->runUntilIdle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (MonitorEvent{K::displayReconfigured, 7, {"begin", "add"}}));
    EXPECT_EQ(events[0].logName(), "display_reconfigured");
    // Delivery on the queue writes no second line.
    EXPECT_EQ(logLines(*logger).size(), 1u);
}

TEST_F(EventMonitorTest, SessionEventsAreLoggedWithoutFields) {
    monitor->start();
    session->fire(platform::SessionEvent::willSleep);
    session->fire(platform::SessionEvent::sessionBecomeActive);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, K::willSleep);
    EXPECT_EQ(events[1].kind, K::sessionBecomeActive);
    auto lines = logLines(*logger, "will_sleep");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 3u);  // "event", "t", "mono_s"
    EXPECT_EQ(logLines(*logger, "session_become_active").size(), 1u);
}

TEST_F(EventMonitorTest, StopRemovesEveryRegistrationAndStartRegistersAgain) {
    monitor->stop();  // never started: nothing to do
    monitor->start();
    EXPECT_EQ(displays->callbackCount(), 1u);
    EXPECT_EQ(session->observerCount(), 7u);
    monitor->stop();
    EXPECT_EQ(displays->callbackCount(), 0u);
    EXPECT_EQ(session->observerCount(), 0u);
    // Would queue a delivery if the callback were still registered.
    displays->notify(7, 0x10);
    queue->runUntilIdle();
    EXPECT_TRUE(events.empty());
    monitor->start();
    EXPECT_EQ(displays->callbackCount(), 1u);
}

TEST_F(EventMonitorTest, AStartedMonitorStopsItselfWhenDestroyed) {
    monitor->start();
    displays->notify(7, 0x10);
    // The queued delivery does not keep the monitor alive: the counts drop to zero before the
    // queue runs.
    monitor.reset();
    EXPECT_EQ(displays->callbackCount(), 0u);
    EXPECT_EQ(session->observerCount(), 0u);
    // A delivery already queued finds no monitor and does nothing.
    queue->runUntilIdle();
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace duvela
