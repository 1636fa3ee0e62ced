// The start's single-instance check in virtual time: the other copy's place and answers against
// whether this copy launches or ends, what it sends and asks, and how long it waits.
#include <gtest/gtest.h>

#include "Duvela/Shell/InstanceCheck.h"
#include "Platform/Instance/ScriptedSingleInstance.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Shell/ShellRig.h"

namespace duvela {
namespace {

using Command = platform::InstanceCommand;
using Kind = platform::InstanceError::Kind;

TEST(InstanceCheck, OneCopyRunsHandingOverSwitchingOrTakingOverFromItsStarter) {
    const std::string running = "Duvela はもう動いています";
    const std::string ask =
        "読み取り専用の場所から開いた Duvela を終了して、「~/Applications」の Duvela "
        "に切り替えますか？";
    const std::string failed = "読み取り専用の場所の Duvela を終了できませんでした";
    struct Case {
        const char* name;
        bool otherRuns = true;
        std::optional<Kind> claimFails = {};
        std::optional<int> endsAtCheck = {};
        bool selfMisplaced = false;
        bool otherMisplaced = false;
        bool otherPathKnown = true;
        std::optional<std::size_t> answer = 0;
        bool quitsOnSwitch = false;
        bool switchRefused = false;
        // The other copy is quitting: it refuses to reopen and says so when checked.
        bool quitting = false;
        // The copy that started this one for a relaunch, and whether it hands its claim over.
        std::optional<pid_t> startedBy = {};
        bool takeOverRefused = false;
        // Expected:
        bool launches = false;
        std::vector<Command> sent = {};
        std::vector<std::string> alerts = {};
        bool switchKeyLeft = false;
        double seconds = 0;  // virtual time until settled
    };
    const Case cases[] = {
        {.name = "alone", .otherRuns = false, .launches = true},
        // No private runtime folder: the run goes on unguarded, saying why.
        {.name = "no claim possible", .claimFails = Kind::unsafeFolder, .launches = true},
        {.name = "other quitting ends within 5 s",
         .endsAtCheck = 30,
         .quitting = true,
         .launches = true,
         .sent = {Command::reopen},
         .seconds = 2.8},
        {.name = "other quitting still runs after 5 s",
         .quitting = true,
         .sent = {Command::reopen, Command::reopen},
         .seconds = 4.9},
        // A copy that is not quitting reopens at once: nothing to wait for.
        {.name = "two ordinary copies", .sent = {Command::reopen}, .seconds = 0},
        {.name = "this one misplaced",
         .selfMisplaced = true,
         .otherMisplaced = true,
         .sent = {Command::reopen},
         .seconds = 0},
        // Where nothing is reopened, only a copy that says it is quitting is waited for.
        {.name = "other's place unknown",
         .otherPathKnown = false,
         .sent = {Command::check},
         .alerts = {running},
         .seconds = 0},
        {.name = "other's place unknown, quitting",
         .otherPathKnown = false,
         .quitting = true,
         .sent = {Command::check},
         .alerts = {running},
         .seconds = 4.9},
        {.name = "switch declined",
         .otherMisplaced = true,
         .answer = 1,
         .sent = {Command::check},
         .alerts = {ask},
         .seconds = 0},
        {.name = "switch dismissed",
         .otherMisplaced = true,
         .answer = std::nullopt,
         .sent = {Command::check},
         .alerts = {ask},
         .seconds = 0},
        {.name = "switch",
         .otherMisplaced = true,
         .quitsOnSwitch = true,
         .launches = true,
         .sent = {Command::check, Command::quitForSwitch},
         .alerts = {ask},
         .switchKeyLeft = true,
         .seconds = 0},
        {.name = "misplaced copy quitting ends within 5 s",
         .endsAtCheck = 30,
         .otherMisplaced = true,
         .quitting = true,
         .launches = true,
         .sent = {Command::check},
         .seconds = 2.8},
        {.name = "switch refused",
         .otherMisplaced = true,
         .switchRefused = true,
         .sent = {Command::check, Command::quitForSwitch},
         .alerts = {ask, failed},
         .seconds = 0},
        {.name = "other keeps running",
         .otherMisplaced = true,
         .sent = {Command::check, Command::quitForSwitch},
         .alerts = {ask, failed},
         .seconds = 24.9},
        // Started for a relaunch: the copy that started it, on its way out, passes the claim on
        // at once; a misplaced starter (the move's) is never asked to switch.
        {.name = "relaunched: takes over",
         .otherMisplaced = true,
         .quitting = true,
         .startedBy = 4242,
         .launches = true,
         .sent = {Command::takeOver}},
        {.name = "relaunched: the starter no longer hands over",
         .startedBy = 4242,
         .takeOverRefused = true,
         .sent = {Command::takeOver}},
        // Another copy than the starter holds the claim: an ordinary second start.
        {.name = "relaunched, another copy holds it", .startedBy = 99, .sent = {Command::reopen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto main = std::make_shared<platform::ManualMainQueue>();
        const auto store = std::make_shared<platform::MemorySettingsStore>();
        const auto instance = std::make_shared<platform::ScriptedSingleInstance>();
        const auto alerts = std::make_shared<testing::ScriptedAlerts>();
        const std::filesystem::path bundle = c.selfMisplaced ? "/media/disk/duvela" : "/opt/duvela";
        const std::filesystem::path otherFolder =
            c.otherMisplaced ? "/media/other/duvela" : "/opt/duvela";
        if (c.claimFails)
            instance->claimAnswer = std::unexpected(platform::InstanceError{*c.claimFails, 0});
        else if (c.otherRuns)
            instance->claimAnswer = platform::OtherInstance{
                .pid = 4242,
                .executable =
                    c.otherPathKnown ? std::optional(otherFolder / "duvela") : std::nullopt};
        instance->terminatesAtCheck = c.endsAtCheck;
        instance->quitsOnSwitch = c.quitsOnSwitch;
        instance->quitting = c.quitting;
        if (c.switchRefused)
            instance->switchAnswer =
                std::unexpected(platform::InstanceError{platform::InstanceError::Kind::refused, 0});
        if (c.takeOverRefused)
            instance->takeOverAnswer =
                std::unexpected(platform::InstanceError{platform::InstanceError::Kind::refused, 0});
        alerts->answers = {c.answer};
        int settingsOpened = 0;
        std::vector<InstanceCheck::Outcome> outcomes;
        const auto check = InstanceCheck::make({
            .instance = instance,
            .main = main,
            .alerts = alerts,
            .bundlePath = bundle,
            .isMisplaced =
                [](const std::filesystem::path& folder) {
                    return folder.string() != "/opt/duvela";
                },
            .settings =
                [&] {
                    ++settingsOpened;
                    return store;
                },
            .now = [] { return testing::lifecycleT0; },
            .startedBy = c.startedBy,
            .done = [&](InstanceCheck::Outcome outcome) { outcomes.push_back(outcome); },
        });
        const auto start = main->nowNs();

        check->start();
        ASSERT_TRUE(main->pumpUntil([&] { return !outcomes.empty(); }, 60'000'000'000ULL));
        const double elapsed = static_cast<double>(main->nowNs() - start) / 1e9;
        EXPECT_NEAR(elapsed, c.seconds, 0.001);
        main->runUntilIdle();

        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].launch, c.launches);
        EXPECT_EQ(outcomes[0].unclaimed.has_value(), c.claimFails.has_value());
        std::vector<Command> sent;
        for (const auto& [pid, command] : instance->sent) {
            EXPECT_EQ(pid, 4242);
            sent.push_back(command);
        }
        EXPECT_EQ(sent, c.sent);
        std::vector<std::string> shown;
        for (const auto& a : alerts->shown) shown.push_back(a.message);
        EXPECT_EQ(shown, c.alerts);
        if (shown.size() == 2) {
            EXPECT_EQ(alerts->shown[1].style, ShellAlert::Style::warning);
            EXPECT_EQ(alerts->shown[1].buttons, std::vector<std::string>{"OK"});
        }
        if (!shown.empty() && shown[0] == ask) {
            EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"切り替える", "やめる"}));
        }
        // Only a switch this copy asks for opens the settings, to leave its mark there.
        const bool switchAsked = !shown.empty() && shown[0] == ask && c.answer == 0u;
        EXPECT_EQ(settingsOpened, switchAsked ? 1 : 0);
        EXPECT_EQ(store->value("switchToApplicationsAt").has_value(), c.switchKeyLeft);
    }
}

}  // namespace
}  // namespace duvela
