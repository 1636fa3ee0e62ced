/*
 * Drives a virtual display session through create, mode switch, refresh change and destroy against
 * a scripted display system. The fixture gives the session, its provider and the main queue one
 * shared manual clock, so waits take no real time and durations can be compared exactly. Each
 * helper starts an operation, pumps the main queue until the callback has stored its result, and
 * returns that result. The tests then compare it with the session's state and with the lines in
 * the run log.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Display/SessionSteps.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

using duvela::testing::logLines;
using duvela::testing::createDisplay;
using duvela::testing::destroyDisplay;

// Waits run in virtual time on a manual main queue.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
        system = std::make_shared<platform::ScriptedDisplaySystem>();
        // Display 1 plays the Mac's own screen, so the system is not empty before a session adds
        // its display.
        system->addHost(1, {0, 0, 1440, 900});
        auto queue = std::make_shared<platform::ManualQueue>(clock, "termination");
        provider = std::make_shared<CGVirtualDisplayProvider>(
            platform::makeVirtualDisplayRuntime(system), queue);
    }

    // Sessions made in one test share the logger, display system, provider and main queue. A later
    // session therefore sees the displays of earlier ones and adds to the same log. The default
    // argument can call config() only because that function is static.
    std::unique_ptr<VirtualDisplaySession> session(VirtualDisplayConfig c = config()) {
        return std::make_unique<VirtualDisplaySession>(logger, std::move(c), system, provider,
                                                       main);
    }

    // Runs a mode change to its completion in virtual time.
    std::pair<VirtualDisplaySession::ModeSwitch, JSONValue> switchMode(VirtualDisplaySession& s,
                                                                       std::int64_t w,
                                                                       std::int64_t h,
                                                                       bool replaceFirst) {
        // The callback writes into this local, so the queue has to be pumped before the helper
        // returns. It stays empty if ten virtual seconds pass without an answer. The test then
        // fails, and a default value is returned so that the caller can go on without reading an
        // empty optional.
        std::optional<std::pair<VirtualDisplaySession::ModeSwitch, JSONValue>> result;
        s.switchMode(w, h, replaceFirst, true, 2.0, 0.6,
                     [&](auto m, JSONValue outcome) { result.emplace(m, std::move(outcome)); });
        main->pumpUntil([&] { return result.has_value(); }, 10'000'000'000);
        EXPECT_TRUE(result);
        return result.value_or(std::pair<VirtualDisplaySession::ModeSwitch, JSONValue>{});
    }
    VirtualDisplaySession::RefreshChange changeRefreshRate(VirtualDisplaySession& s, double hz) {
        std::optional<VirtualDisplaySession::RefreshChange> result;
        s.changeRefreshRate(hz, 2.0, 0.6, [&](auto change) { result = change; });
        main->pumpUntil([&] { return result.has_value(); }, 10'000'000'000);
        EXPECT_TRUE(result);
        return result.value_or(VirtualDisplaySession::RefreshChange{});
    }

    static VirtualDisplayConfig config() {
        return VirtualDisplayConfig::preset({1068, 751}, DisplayOrientation::landscape, 2, 60,
                                            ModeUnits::points, 220);
    }

    // Declared first because the clock source and the main queue below are built from it. Members
    // are destroyed in reverse order, so it also outlives them.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualMainQueue> main =
        std::make_shared<platform::ManualMainQueue>(clock);
    // Comes before the logger so that the folder is removed only after the fixture has let go of
    // the logger that writes into it.
    duvela::testing::TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::ScriptedDisplaySystem> system;
    std::shared_ptr<CGVirtualDisplayProvider> provider;
};

TEST_F(SessionTest, ComesOnlineInTheRequestedMode) {
    auto s = session();
    EXPECT_EQ(s->displayID(), 0u);
    auto created = createDisplay(*s, *main);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->modeMatches);
    // No selection was needed, which is why mode_select is null in the log line below although the
    // mode matches.
    EXPECT_FALSE(created->modeSelected);
    EXPECT_EQ(created->appearSeconds, 0.0);
    auto lines = logLines(*logger, "display_created");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0]["mode_select"].is_null());
    EXPECT_EQ(lines[0]["mode_matched_without_select"], true);
    EXPECT_EQ(lines[0]["serial"], 3);
    EXPECT_EQ(lines[0].size(), 17u);  // 14 fields and "event", "t", "mono_s"
    EXPECT_EQ(logLines(*logger, "display_create_begin")[0]["main_display_asleep"], false);
}

TEST_F(SessionTest, SelectsTheRequestedModeWhenAnotherCameFirst) {
    auto c = config();
    c.extraModes = {{890, 626}};
    // Index 1 is the extra mode, because the base size comes first among the requested modes. The
    // display therefore starts at 890 by 626, and create has to select 1068 by 751 itself.
    system->applyCurrentIndex = 1;
    auto s = session(c);
    auto created = createDisplay(*s, *main);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->modeSelected);
    EXPECT_TRUE(created->modeMatches);
    auto select = logLines(*logger, "display_created")[0]["mode_select"];
    EXPECT_EQ(select["status"], 0);
    EXPECT_EQ(select["matched_after_s"], 0.0);
    EXPECT_EQ(select["initial"]["mode_w"], 890);
}

TEST_F(SessionTest, NoMatchingModeIsRecordedAndCreateStillReturns) {
    auto c = config();
    c.scale = 4;  // the display offers its modes at two pixels per point only
    auto s = session(c);
    auto created = createDisplay(*s, *main);
    ASSERT_TRUE(created);
    // This flag tells that a selection was tried, not that it worked. The status in the log is
    // then a text instead of a number.
    EXPECT_TRUE(created->modeSelected);
    EXPECT_FALSE(created->modeMatches);
    auto select = logLines(*logger, "display_created")[0]["mode_select"];
    EXPECT_EQ(select["status"], "一致するモードなし");
    EXPECT_TRUE(select["matched_after_s"].is_null());
}

TEST_F(SessionTest, IdentityConflictAndFailures) {
    // This display already carries the vendor, product and serial that the preset would use, so
    // the session has to move on from serial 3 to 4. It must be online before create runs.
    system->addHost(50, {2000, 0, 100, 100});
    system->displays.back().facts.vendor = 31354;
    system->displays.back().facts.model = 259;
    system->displays.back().facts.serial = 3;
    auto s = session();
    ASSERT_TRUE(createDisplay(*s, *main));
    EXPECT_EQ(s->config().serialNumber, 4u);
    EXPECT_EQ(logLines(*logger, "display_created")[0]["serial"], 4);

    // Destroying lists the other run's display that is still online.
    EXPECT_TRUE(destroyDisplay(*s, *main));
    auto destroyed = logLines(*logger, "display_destroyed");
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0]["duvela_displays_online_after"], nlohmann::json({50}));
    EXPECT_EQ(destroyed[0]["gone"], true);
    EXPECT_FALSE(destroyDisplay(*s, *main));
    EXPECT_EQ(logLines(*logger, "display_destroyed").size(), 1u);
    EXPECT_EQ(s->displayID(), 0u);

    // The scripted system now refuses the settings, so create fails and is logged, and the session
    // is left without a display whose modes could be replaced.
    system->applyAnswer = false;
    auto failing = session();
    EXPECT_FALSE(createDisplay(*failing, *main));
    EXPECT_EQ(logLines(*logger, "display_create_failed").size(), 1u);
    EXPECT_EQ(failing->replaceModes({{890, 626}}).error(),
              VirtualDisplayError::unavailable("仮想ディスプレイが無い"));
}

TEST_F(SessionTest, SwitchModeToTheCurrentSizeAndToAMissingOne) {
    auto s = session();
    ASSERT_TRUE(createDisplay(*s, *main));
    auto [same, outcome] = switchMode(*s, 1068, 751, true);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.selectCallMs, 0);
    EXPECT_EQ(same.reportedMs, 0.0);
    EXPECT_NE(outcome.asObject(), nullptr);

    // Without a replacement first, a size the display does not offer cannot be selected: there is
    // no status, no time and a null outcome.
    auto [missing, none] = switchMode(*s, 500, 500, false);
    EXPECT_FALSE(missing.status);
    EXPECT_FALSE(missing.reportedMs);
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(missing.logFields().asObject()->at("status"), JSONValue("一致するモードなし"));

    // The configuration has no extra modes, so 890 by 626 can be reached only because the modes
    // are replaced before the switch. At two pixels per point its width is 1780 pixels.
    auto [smaller, replaced] = switchMode(*s, 890, 626, true);
    EXPECT_EQ(smaller.status, 0);
    EXPECT_EQ(smaller.info.pixelWidth, 1780);
}

TEST_F(SessionTest, RefreshChanges) {
    auto s = session();
    // There is no display yet, so the change reports a text as its reason, leaves before and after
    // equal and logs nothing. That is why only two lines are counted at the end.
    auto nothing = changeRefreshRate(*s, 120);
    EXPECT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.replace, JSONValue("モードが決まっていない"));
    EXPECT_EQ(nothing.before, nothing.after);
    EXPECT_TRUE(logLines(*logger, "display_refresh_change").empty());

    ASSERT_TRUE(createDisplay(*s, *main));
    auto faster = changeRefreshRate(*s, 120);
    EXPECT_TRUE(faster.ok);
    EXPECT_FALSE(faster.usedSelect);
    EXPECT_EQ(faster.after.refreshRate, 120);
    EXPECT_EQ(s->refreshRate(), 120);

    // A display that reports no rate never satisfies the strict match.
    system->reportedRefresh = 0;
    auto unseen = changeRefreshRate(*s, 60);
    EXPECT_FALSE(unseen.ok);
    EXPECT_TRUE(unseen.usedSelect);
    // The session keeps the rate it asked for even though the display never confirmed it.
    EXPECT_EQ(s->refreshRate(), 60);
    auto lines = logLines(*logger, "display_refresh_change");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["from"], 120.0);
    EXPECT_EQ(lines[1]["result"]["ok"], false);
    // ...while the loose match of a mode switch accepts it.
    auto [switched, outcome] = switchMode(*s, 1068, 751, true);
    EXPECT_EQ(switched.status, 0);
}

}  // namespace
}  // namespace duvela
