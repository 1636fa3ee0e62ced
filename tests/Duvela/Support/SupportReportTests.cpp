/*
 * Tests the support features end to end: the summary text, the zip of logs and crash records, its
 * hand-over to a mail program or file manager, copies of it, the notice about new crash records,
 * and the record a fatal signal leaves. The summary tests fill a facts value and search the
 * resulting text. The flow tests inject services whose callbacks write into local state under a
 * throwaway HOME. A request normally only queues work, so the main queue has to be pumped before
 * the state, the opener's records or the log lines are read.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "Duvela/Support/CrashRecorder.h"
#include "Duvela/Support/DuvelaRemoval.h"
#include "Duvela/Support/ReportSummary.h"
#include "Duvela/Support/SupportReportFlow.h"
#include "Platform/Opener/LinuxOpener.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Support/SupportFixtures.h"
#include "tests/support/LogLines.h"
#include "tests/support/PrivateMounts.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// Returns the tool's output whatever its exit was. A caller that needs to know whether the tool
// succeeded passes `ok`; with null the result of the exit is dropped and only the output can be
// checked.
std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    // Thirty seconds in nanoseconds, so a tool that hangs ends the wait instead of blocking the
    // test run.
    options.timeoutNs = 30'000'000'000;
    const auto result = runner.run(argv, options);
    if (ok) *ok = result.exitedCleanly();
    return result.output;
}

// Counts back from now, so a larger number makes an older file. The loops below pass 100 - i: file
// 0 is 100 minutes old and file 7 is 93 minutes old, which makes the higher index the newer one.
void setModified(const fs::path& file, int minutesAgo) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
}

TEST(ReportSummary, NumbersThatAreNotFiniteOrTooLargeShowADash) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The last two values are
    // finite but lie outside a signed 64-bit integer, whose range ends near 9.22e18 on both sides,
    // so they must become a dash rather than be converted.
    const std::vector<std::pair<std::optional<double>, std::string>> rounded = {
        {2.5, "3"}, {-2.5, "-3"}, {59.94, "60"}, {std::nullopt, "-"}, {nan, "-"},
        {inf, "-"}, {-inf, "-"},  {1e19, "-"},   {-9.3e18, "-"},
    };
    // The trailing value only labels a failure; an absent number is printed there as 0.
    for (const auto& [value, text] : rounded)
        EXPECT_EQ(ReportSummary::roundedText(value), text) << value.value_or(0);
    EXPECT_EQ(ReportSummary::hertzText(119.6), "120Hz");
    EXPECT_EQ(ReportSummary::hertzText(nan), "-");

    ReportSummary::Facts facts;
    // The linger time is cut down, not rounded: 30.9 must read 30, while the rates further down
    // are rounded, 59.94 to 60 and 58.6 to 59.
    facts.lingerSeconds = 30.9;
    facts.refreshHz = 59.94;
    // One absent and one infinite value sit among good ones, so each must turn into its own dash
    // without spoiling its neighbours: 12 seconds, median 59, minimum -, callback median -, 60 Hz.
    facts.smoothness = SmoothnessSummary{12, 58.6, std::nullopt, inf, 60.0, 2, 1};
    auto text = ReportSummary::text(facts);
    EXPECT_NE(text.find("、残す時間 30 秒、"), std::string::npos);
    EXPECT_NE(text.find("\niPhone 用の画面：60Hz、"), std::string::npos);
    EXPECT_NE(text.find("12 秒、出した枚数/秒 中央値 59・最小 -、コールバック/秒 中央値 -、Hz 60"),
              std::string::npos);
    // The same facts are reused with only these two fields spoiled, and the unit goes with the
    // number differently: the seconds keep their unit after the dash, the refresh rate becomes a
    // bare dash without Hz.
    facts.lingerSeconds = nan;
    facts.refreshHz = inf;
    text = ReportSummary::text(facts);
    EXPECT_NE(text.find("、残す時間 - 秒、"), std::string::npos);
    EXPECT_NE(text.find("\niPhone 用の画面：-、"), std::string::npos);
}

TEST(ReportSummary, TemplateReadsTheFacts) {
    ReportSummary::Facts facts;
    facts.deviceVersions = {std::string("2.1"), std::nullopt};
    facts.sharedKeyAccepted = true;
    facts.phonesOnSharedKey = 1;
    facts.phaseText = ReportSummary::phaseText("failed", "permission", "画面収録");
    facts.refreshNote = "fallback";
    facts.refreshHz = 60;
    // Twelve records go in oldest first, one second apart. The text must turn them round and stop
    // after ten, so it lists 11 down to 2 and leaves out 1 and 0.
    for (int i = 0; i < 12; ++i)
        facts.crashRecords.push_back(
            {fs::path("/c") / ("Duvela-" + std::to_string(i) + ".crash"),
             std::chrono::system_clock::time_point(std::chrono::seconds(1000 + i)), 10});
    const auto text = ReportSummary::text(facts);
    for (const std::string piece :
         {"\n登録した iPhone の Duvela：2.1、-\n",
          "\nつなぐ鍵：共通の鍵を使っている（共通の鍵の iPhone 1 台）",
          "\n状態：エラー（permission：画面収録）、", "、iPhone を置く側 おまかせ、",
          "60Hz（120Hz で作れなかったため 60Hz）", "\n映した区間：なし\n",
          "\nクラッシュの記録（新しい順）：\n  Duvela-11.crash\n  Duvela-10.crash\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // The dot right after the 1 keeps this search from matching Duvela-11.crash or
    // Duvela-10.crash, which are in the list.
    EXPECT_EQ(text.find("Duvela-1.crash"), std::string::npos);
    // Record 2 is the tenth and last one listed, so the blank line and the next section must
    // follow it directly.
    EXPECT_NE(text.find("  Duvela-2.crash\n\nlogs/"), std::string::npos);
    EXPECT_TRUE(text.ends_with("crashes/：Duvela が自分で書いたクラッシュの記録"));
    // Every check line starts with two blanks.
    const auto checks = text.find("（ok / note / problem）：\n");
    ASSERT_NE(checks, std::string::npos);
    // Eleven characters are the two blanks plus the nine letters of the first check's name.
    EXPECT_EQ(text.substr(checks + std::string("（ok / note / problem）：\n").size(), 11),
              "  accepting");
}

// The permissions are named as this desktop has them: whether the X server lets the screen be
// read and whether it has XTest, never the settings of another system.
TEST(ReportSummary, NamesThePermissionsThisDesktopHas) {
    struct Case {
        bool screen, xtest, relaunch;
        std::vector<std::string> pieces;
    };
    // The first two rows cover both answers for each permission. The third sets the two apart,
    // screen readable but no XTest, and turns on the relaunch answer, so a text that mixed up the
    // fields would fail.
    const Case cases[] = {
        {true,
         true,
         false,
         {"、X サーバーの画面の読み取り できる\n",
          "、X サーバーの XTest あり、開き直しが必要 いいえ、"}},
        {false,
         false,
         false,
         {"、X サーバーの画面の読み取り できない\n",
          "、X サーバーの XTest なし、開き直しが必要 いいえ、"}},
        {true, false, true, {"、X サーバーの XTest なし、開き直しが必要 はい、"}},
    };
    for (const auto& c : cases) {
        ReportSummary::Facts facts;
        facts.hasScreenCapture = c.screen;
        facts.mayPostEvents = c.xtest;
        facts.postingNeedsRelaunch = c.relaunch;
        const auto text = ReportSummary::text(facts);
        for (const auto& piece : c.pieces) EXPECT_NE(text.find(piece), std::string::npos) << piece;
        // Words for another system's settings. The phase is left at its default here, because a
        // phase text may itself carry one of these words, as the template test above does.
        for (const std::string other : {"アクセシビリティ", "画面収録", "一覧"})
            EXPECT_EQ(text.find(other), std::string::npos) << other;
    }
}

// The report flow over a throwaway HOME: manual queues, a recording opener.
struct ReportFixture {
    // The members depend on their order: `paths` is built from `root`, `work` from the clock of
    // `main`. `flow` comes last, so the fixture lets go of it before the state its callbacks write
    // to.
    testing::TemporaryDirectory root;
    SupportPaths paths = SupportPaths::underHome(root.path());
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    // Shares the clock of the main queue. The tests pump `main` alone and expect the background
    // work to be finished by then.
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::shared_ptr<platform::RecordingOpener> opener =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<RunLogger> logger;
    ReportState state;
    ReportCopyState copy;
    bool closing = false;
    std::shared_ptr<SupportReportFlow> flow;

    // Without an argument the flow talks to the recording opener. With a desktop passed in,
    // `opener` is still created but the flow never sees it, so its records stay empty. The
    // callbacks hold `this`, so the fixture must stay where it was built.
    explicit ReportFixture(std::shared_ptr<platform::Opener> desktop = nullptr) {
        // The test's own log goes to a separate folder. Among the packed logs it would be the
        // newest and push out one of the five the packing test expects.
        logger = *RunLogger::create(root.path() / "own-log", "duvela-mac", false, std::nullopt);
        SupportReportFlow::Services services;
        services.main = main;
        services.work = work;
        services.logger = logger;
        services.paths = paths;
        services.opener = desktop ? desktop : opener;
        // Reads the flag at each ask, so a test can change `closing` after the flow exists.
        services.closing = [this] { return closing; };
        services.reportState = [this] { return state; };
        services.setReportState = [this](ReportState s) { state = std::move(s); };
        services.setReportCopy = [this](ReportCopyState c) { copy = std::move(c); };
        services.summaryTemplate = [] {
            ReportSummary::Facts facts;
            return ReportSummary::text(facts);
        };
        services.appVersion = "1.0 (1)";
        flow = SupportReportFlow::make(std::move(services));
    }

    // Runs a whole build, including the hand-over to the opener, and returns the zip's path. An
    // empty path means the build did not end in the ready state, so callers check for it before
    // they use the result.
    fs::path build(bool mail) {
        flow->buildSupportReport(mail);
        main->runUntilIdle();
        const auto* ready = std::get_if<ReportState::Ready>(&state.value);
        return ready ? ready->url : fs::path();
    }
};

TEST(SupportReportFlow, PacksTheNewestLogsAndCrashesWithTheSummary) {
    ReportFixture fixture;
    for (int i = 0; i < 8; ++i) {
        const auto file =
            fixture.paths.logsFolder() / ("duvela-mac-run" + std::to_string(i) + ".jsonl");
        // Each log carries its own code, made from i + 2: run0 holds AB2C, run3 holds AB5C and
        // run7 holds AB9C. The codes later show which logs were read for the summary.
        writeFile(file, "{\"event\":\"problem_mark\",\"t\":\"2026-12-16T21:0" + std::to_string(i) +
                            ":00.000+0000\",\"code\":\"AB" + std::to_string(i + 2) + "C\"}\n");
        setModified(file, 100 - i);  // run7 is the newest
    }
    for (int i = 0; i < 12; ++i) {
        const auto file = fixture.paths.crashFolder() / ("Duvela-" + std::to_string(i) + ".crash");
        writeFile(file, "crash " + std::to_string(i));
        setModified(file, 100 - i);
    }
    // Written last and never aged, so it is the newest file in the folder. It differs from a real
    // record in the small first letter, and a match that ignored case would take it in.
    writeFile(fixture.paths.crashFolder() / "duvela-lookalike.crash", "not ours");
    // Makes the mail hand-over fail, which forces the fallback of showing the zip.
    fixture.opener->mailAnswer = std::unexpected(platform::OpenerError{});

    const fs::path zip = fixture.build(true);
    ASSERT_FALSE(zip.empty());
    EXPECT_EQ(zip.parent_path(), fixture.paths.reportsFolder());
    bool ok = false;
    // Lets zip test the archive itself; the answer is in the exit status, not in the output.
    run({"/usr/bin/zip", "-T", zip.string()}, &ok);
    EXPECT_TRUE(ok);

    const auto names = run({"/usr/bin/zipinfo", "-1", zip.string()});
    const std::string base = zip.stem().string() + "/";
    EXPECT_NE(names.find(base + "summary.txt"), std::string::npos);
    // Five of the eight logs are packed, the newest ones, so run3 to run7 must be present and run0
    // to run2 absent.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(names.find("duvela-mac-run" + std::to_string(i)) != std::string::npos, i >= 3)
            << i;
    // Ten of the twelve records are packed, 2 to 11. The leading slash and the ending pin the
    // whole name, so record 1 is not found inside record 11.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(names.find("/Duvela-" + std::to_string(i) + ".crash") != std::string::npos,
                  i >= 2)
            << i;
    EXPECT_EQ(names.find("lookalike"), std::string::npos);

    // Prints the packed summary to the output without unpacking it to disk.
    const auto summary = run({"/usr/bin/unzip", "-p", zip.string(), base + "summary.txt"});
    // AB9C comes from the newest packed log and AB5C from the oldest packed one, so the summary
    // must draw on the whole range and not just the latest run.
    for (const std::string sentence : {"\nMac の中の送信：キーフレームの送信の記録なし", "\n暗号：",
                                       "\n送り方：", "AB9C", "AB5C"})
        EXPECT_NE(summary.find(sentence), std::string::npos) << sentence;
    // The object replacement character must not survive into the summary a person reads.
    EXPECT_EQ(summary.find("\uFFFC"), std::string::npos);

    // No mail program took it: the zip is shown instead.
    EXPECT_EQ(fixture.opener->mails.size(), 1u);
    EXPECT_EQ(fixture.opener->revealed, std::vector<fs::path>{zip});
    EXPECT_FALSE(std::get<ReportState::Ready>(fixture.state.value).mailOpened);
    const auto building = testing::logLines(*fixture.logger, "report_building");
    ASSERT_EQ(building.size(), 1u);
    // The logged counts match what the listing showed: run3 to run7 are five logs, and records 2
    // to 11 are ten.
    EXPECT_EQ(building[0]["logs"], 5);
    EXPECT_EQ(building[0]["crashes"], 10);
}

TEST(SupportReportFlow, TheBuildRunsUntilTheMailProgramHasTheZip) {
    ReportFixture fixture;
    fixture.flow->buildSupportReport(true);
    // Stops pumping as soon as the opener has noted the mail, before its answer has reached the
    // flow. Running until idle here would skip past the moment under test.
    ASSERT_TRUE(
        fixture.main->pumpUntil([&] { return !fixture.opener->mails.empty(); }, 10'000'000'000));
    // Handed over but not yet back: a removal waiting on the report keeps waiting.
    EXPECT_TRUE(fixture.flow->running());
    EXPECT_TRUE(fixture.state.isBuilding());
    fixture.main->runUntilIdle();
    EXPECT_FALSE(fixture.flow->running());
    const auto* ready = std::get_if<ReportState::Ready>(&fixture.state.value);
    ASSERT_NE(ready, nullptr);
    EXPECT_TRUE(ready->mailOpened);
    EXPECT_EQ(fixture.opener->mails[0].attachment, ready->url);
}

// The desktop's own tools, as stand-ins that record their arguments: the mailto handler is a mail
// program, a web browser (which would drop the attachment) or missing, and the file manager shows
// the file or nothing can. The report is "attached" only when a mail program took it, and "shown"
// only when something showed it.
TEST(SupportReportFlow, AttachedOnlyThroughAMailProgramShownOnlyWhenSomethingShowedIt) {
    struct Case {
        const char* name;
        const char* handler;  // the mailto handler's desktop entry; none: no xdg-mime at all
        bool folderOpens;
        bool mailOpened;
        ReportState::Shown fileShown;
        bool mailToolRan;
    };
    using Shown = ReportState::Shown;
    // The browser rows must not start the mail tool at all, and they end as shown or not shown
    // depending on the file manager. A successful mail hand-over still expects the file to be
    // shown as well.
    const Case cases[] = {
        {"a mail program", "mail.desktop", true, true, Shown::shown, true},
        {"a web browser", "browser.desktop", true, false, Shown::shown, false},
        {"a web browser and no file manager", "browser.desktop", false, false, Shown::notShown,
         false},
        {"no opener at all", nullptr, false, false, Shown::notShown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory tools;
        // Writes a small shell script that first appends its arguments to a file named after it
        // with .ran at the end, then runs `body`. The .ran file therefore exists only if the tool
        // was started.
        const auto tool = [&](const char* name, const std::string& body) {
            const auto file = tools.path() / name;
            writeFile(file, "#!/bin/sh\necho \"$@\" >> '" + (tools.path() / name).string() +
                                ".ran'\n" + body);
            // The octal mode adds the execute bits; without them the script could not be started
            // as a program.
            fs::permissions(file, fs::perms(0755));
            return file;
        };
        platform::OpenerPrograms programs;
        programs.gdbus = tools.path() / "no-gdbus";  // no file manager on the session bus
        programs.xdgEmail = tool("xdg-email", "exit 0\n");
        programs.xdgOpen = tool("xdg-open", c.folderOpens ? "exit 0\n" : "exit 3\n");
        programs.xdgMime = c.handler ? tool("xdg-mime", std::string("echo ") + c.handler + "\n")
                                     : tools.path() / "no-xdg-mime";
        // The last row has no tools to open anything with, so the script written just above is
        // replaced by a path that does not exist. A missing program and one that exits with 3 must
        // both end as not shown.
        if (!c.folderOpens && !c.handler) programs.xdgOpen = tools.path() / "no-xdg-open";
        writeFile(tools.path() / "applications/mail.desktop",
                  "[Desktop Entry]\nType=Application\nExec=mail %u\nCategories=Office;Email;\n");
        // This entry claims mailto as well, so claiming it is not enough to count as a mail
        // program; the entry's categories name it a web browser.
        writeFile(tools.path() / "applications/browser.desktop",
                  "[Desktop Entry]\nType=Application\nExec=browser %u\n"
                  "Categories=Network;WebBrowser;\nMimeType=x-scheme-handler/mailto;\n");
        programs.applicationFolders = {tools.path() / "applications"};
        platform::LinuxProcessRunner runner;
        // `tools` and `runner` are declared before the fixture and so outlive the opener's user.
        ReportFixture fixture(std::make_shared<platform::LinuxOpener>(runner, programs));

        const fs::path zip = fixture.build(true);
        ASSERT_FALSE(zip.empty());
        const auto& ready = std::get<ReportState::Ready>(fixture.state.value);
        EXPECT_EQ(ready.mailOpened, c.mailOpened);
        EXPECT_EQ(ready.fileShown, c.fileShown);
        EXPECT_EQ(fs::exists(tools.path() / "xdg-email.ran"), c.mailToolRan);
        if (c.mailToolRan) {
            // The script writes its arguments joined by blanks, so the option and the zip's full
            // path appear as one piece of text.
            EXPECT_NE(run({"/bin/cat", (tools.path() / "xdg-email.ran").string()})
                          .find("--attach " + zip.string()),
                      std::string::npos);
        }
    }
}

// The ready state says what the file manager answered: shown, not shown, or nothing yet when the
// wait for it ended.
TEST(SupportReportFlow, TheReadyStateHoldsTheFileManagersAnswer) {
    using Kind = platform::OpenerError::Kind;
    // The empty braces are an expected value without an error, meaning the file manager showed the
    // file.
    const std::pair<std::expected<void, platform::OpenerError>, ReportState::Shown> cases[] = {
        {{}, ReportState::Shown::shown},
        {std::unexpected(platform::OpenerError{Kind::notTaken}), ReportState::Shown::notShown},
        {std::unexpected(platform::OpenerError{Kind::noAnswer}), ReportState::Shown::noAnswer},
    };
    for (const auto& [answer, shown] : cases) {
        ReportFixture fixture;
        fixture.opener->answer = answer;
        // Built without mail, so `mailOpened` must stay false in each case and only the file
        // manager's answer varies.
        ASSERT_FALSE(fixture.build(false).empty());
        const auto& ready = std::get<ReportState::Ready>(fixture.state.value);
        EXPECT_FALSE(ready.mailOpened);
        EXPECT_EQ(ready.fileShown, shown);
    }
}

TEST(SupportReportFlow, ClosingRefusesStopsOrDiscardsTheBuild) {
    ReportFixture refused;
    refused.closing = true;
    // The queue is not pumped before the checks: the refusal and its log line must come from the
    // request itself, and the state must stay untouched.
    refused.flow->buildSupportReport(false);
    EXPECT_EQ(refused.state, ReportState{});
    EXPECT_EQ(testing::logLines(*refused.logger, "report_refused_closing").size(), 1u);

    // The closing state is asked at the request, before the logs are read, before the zip and
    // at delivery; `closingAt` says at which of these asks it holds.
    struct Case {
        std::set<int> closingAt;
        std::string event;
        bool failed;
        int asks;
    };
    // Traced by ask: with {2, 3, 4} the request passes at 1, reading stops at 2, the ask before
    // the zip is skipped, and delivery is ask 3. With {4} the zip is built and then discarded at
    // delivery. With {3} the zip is stopped, but delivery at ask 4 finds no closing, so the person
    // is still there and must be told of the failure.
    const std::vector<Case> cases = {
        // Closing while the logs are read: no second ask, no zip.
        {{2, 3, 4}, "report_skipped_closing", false, 3},
        {{4}, "report_built_after_close", false, 4},  // closing after the zip was built
        {{3}, "report_failed", true, 4},              // stopped, but the close was given up
    };
    for (const auto& c : cases) {
        ReportFixture fixture;
        int asks = 0;
        fixture.flow = [&] {
            SupportReportFlow::Services services;
            services.main = fixture.main;
            services.work = fixture.work;
            services.logger = fixture.logger;
            services.paths = fixture.paths;
            services.opener = fixture.opener;
            // Counts up before looking, so the first ask is number 1, matching the numbers in
            // `closingAt`.
            services.closing = [&] { return c.closingAt.contains(++asks); };
            services.reportState = [&] { return fixture.state; };
            services.setReportState = [&](ReportState s) { fixture.state = std::move(s); };
            return SupportReportFlow::make(std::move(services));
        }();
        fixture.flow->buildSupportReport(false);
        EXPECT_TRUE(fixture.flow->running());
        fixture.main->runUntilIdle();
        EXPECT_EQ(asks, c.asks) << c.event;
        EXPECT_FALSE(fixture.flow->running());
        EXPECT_EQ(testing::logLines(*fixture.logger, c.event).size(), 1u) << c.event;
        // Only the given-up close leaves a failure to read. In the other two cases the state
        // returns to its empty start, as if no report had been asked for.
        EXPECT_EQ(fixture.state,
                  c.failed
                      ? ReportState{ReportState::Failed{std::string(SupportReportFlow::closedText)}}
                      : ReportState{})
            << c.event;
        EXPECT_TRUE(fixture.opener->revealed.empty());
    }
}

TEST(SupportReportFlow, DemoShowsAReadyReportAndWritesNothing) {
    ReportFixture fixture;
    fixture.flow = [&] {
        SupportReportFlow::Services services;
        services.main = fixture.main;
        services.work = fixture.work;
        services.demo = true;
        services.paths = fixture.paths;
        services.opener = fixture.opener;
        services.setReportState = [&](ReportState s) { fixture.state = std::move(s); };
        return SupportReportFlow::make(std::move(services));
    }();
    fixture.flow->buildSupportReport(true);
    // The ready state is there before the queue is pumped, and it claims an opened mail although
    // the opener was not asked.
    EXPECT_EQ(fixture.state,
              (ReportState{ReportState::Ready{"/tmp/Duvela-Mac-report-20260927-2150.zip", 1234567,
                                              true, ReportState::Shown::shown}}));
    EXPECT_FALSE(fixture.flow->running());
    // Pumping gives work queued by mistake a chance to run, so the two checks below would notice a
    // written folder or a sent mail.
    fixture.main->runUntilIdle();
    EXPECT_FALSE(fs::exists(fixture.paths.reportsFolder()));
    EXPECT_TRUE(fixture.opener->mails.empty());
}

TEST(SupportReportFlow, CopyIntoTheReportsFolderThroughALinkIsRefused) {
    ReportFixture fixture;
    const fs::path zip = fixture.build(false);
    ASSERT_FALSE(zip.empty());
    fs::create_directories(fixture.root.path() / "Desktop");
    fs::create_directory_symlink(fixture.paths.reportsFolder(),
                                 fixture.root.path() / "Desktop" / "r");
    // Both paths name the same file, once directly and once through the link r on the Desktop.
    // Comparing the paths as text would let the second one through.
    for (const auto& chosen : {fixture.paths.reportsFolder() / "copy.zip",
                               fixture.root.path() / "Desktop" / "r" / "copy.zip"}) {
        // Clears the result of the round before, so that an old failure cannot pass for a new one.
        fixture.copy = {};
        fixture.flow->saveReportCopy(zip, chosen);
        fixture.main->runUntilIdle();
        EXPECT_EQ(fixture.copy, (ReportCopyState{ReportCopyState::Failed{
                                    std::string(SupportReportFlow::insideReportsFolderText)}}))
            << chosen;
        EXPECT_FALSE(fs::exists(fixture.paths.reportsFolder() / "copy.zip"));
    }
    // Same Desktop folder but not through the link, so the refusal must depend on where the path
    // really leads.
    const fs::path elsewhere = fixture.root.path() / "Desktop" / "report.zip";
    fixture.flow->saveReportCopy(zip, elsewhere);
    fixture.main->runUntilIdle();
    EXPECT_EQ(fixture.copy, (ReportCopyState{ReportCopyState::Saved{elsewhere}}));
    EXPECT_EQ(testing::fileContents(elsewhere), testing::fileContents(zip));
}

TEST(SupportReportFlow, CopyOntoAFullDiskKeepsTheOldFile) {
    ReportFixture fixture;
    // A report larger than the small disk below.
    writeFile(fixture.paths.logsFolder() / "duvela-mac-big.jsonl", [] {
        // Random letters are used because repeated text would shrink to almost nothing in the zip.
        // One of 26 letters carries about 4.7 bits, so 400,000 of them still need about 235,000
        // bytes.
        std::string noise;
        std::uint32_t x = 12345;
        for (int i = 0; i < 400'000; ++i) {
            // Unsigned arithmetic wraps by definition, so the fixed start value gives the same
            // letters on each run. The letter is taken from the top byte because the low bits of
            // such a generator repeat after a short period.
            x = x * 1664525u + 1013904223u;
            noise.push_back(static_cast<char>('a' + (x >> 24) % 26));
        }
        return "{\"event\":\"x\",\"v\":\"" + noise + "\"}\n";
    }());
    const fs::path zip = fixture.build(false);
    ASSERT_FALSE(zip.empty());
    // The disk below holds 128 KiB, which is 131,072 bytes, so a zip above this size cannot fit
    // even if the disk were empty.
    ASSERT_GT(fs::file_size(zip), 200'000u);
    const fs::path disk = fixture.root.path() / "disk";
    fs::create_directories(disk);
    // The steps report by text: the first one that goes wrong returns its reason, and an empty
    // string means the whole run passed.
    const auto outcome = testing::runWithPrivateMounts([&]() -> std::string {
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0) return "mount failed";
        writeFile(disk / "report.zip", "old bytes");
        fixture.flow->saveReportCopy(zip, disk / "report.zip");
        fixture.main->runUntilIdle();
        const auto* failed = std::get_if<ReportCopyState::Failed>(&fixture.copy.value);
        if (!failed) return "the copy did not fail";
        // Told in Japanese, of the file the person chose, not of the hidden one written first.
        if (failed->text != "ディスクの空きが足りません（" + (disk / "report.zip").string() + "）")
            return "told as: " + failed->text;
        if (testing::fileContents(disk / "report.zip") != "old bytes") return "old bytes lost";
        // One entry left means the old file alone; a second would be the partly written copy.
        if (std::distance(fs::directory_iterator(disk), fs::directory_iterator()) != 1)
            return "a partial copy was left";
        if (testing::logLines(*fixture.logger, "report_copy_failed").size() != 1)
            return "not logged";
        return {};
    });
    if (!outcome.available) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(outcome.failure, "");
}

TEST(SupportReportFlow, CrashNoticeForRecordsNewerThanTheLastSeen) {
    ReportFixture fixture;
    auto settings = std::make_shared<platform::MemorySettingsStore>();
    std::optional<std::chrono::system_clock::time_point> notice;
    // This is 2026-12-16 00:00:00 UTC, which the logged time further down shows one second later.
    const auto launch = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'379'200));
    auto now = launch;
    fixture.flow = [&] {
        SupportReportFlow::Services services;
        services.main = fixture.main;
        services.work = fixture.work;
        services.logger = fixture.logger;
        services.paths = fixture.paths;
        services.settings = settings;
        services.now = [&] { return now; };
        services.setCrashNotice = [&](auto n) { notice = n; };
        return SupportReportFlow::make(std::move(services));
    }();
    const auto record = fixture.paths.crashFolder() / "Duvela-1.crash";
    // Sets an exact time, which the minute-based helper above cannot do. The time is split into
    // whole seconds and the remaining nanoseconds and given for both access and modification.
    const auto modifiedAt = [&](std::chrono::system_clock::time_point t) {
        writeFile(record, "crash");
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
        const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                                   {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
    };
    // First launch: what is there counts as seen.
    modifiedAt(launch - std::chrono::hours(1));
    fixture.flow->checkForNewCrashReports();
    EXPECT_FALSE(notice);
    // The launch time is stored as seconds in a floating-point number and becomes the mark that
    // later records are compared with.
    EXPECT_EQ(settings->value("crashSeenAt"), platform::SettingValue(1'797'379'200.0));
    // Exactly at the stored time: seen. One second later: a notice, until dismissed.
    modifiedAt(launch);
    fixture.flow->checkForNewCrashReports();
    EXPECT_FALSE(notice);
    modifiedAt(launch + std::chrono::seconds(1));
    fixture.flow->checkForNewCrashReports();
    EXPECT_EQ(notice, launch + std::chrono::seconds(1));
    const auto found = testing::logLines(*fixture.logger, "crash_report_found");
    // The check has run three times by now, but only the one that raised the notice may log.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["modified"], "2026-12-16T00:00:01Z");
    now = launch + std::chrono::minutes(5);
    fixture.flow->dismissCrashNotice();
    EXPECT_FALSE(notice);
    // The record is still there with the same time, so the dismissal must have moved the stored
    // mark to cover it.
    fixture.flow->checkForNewCrashReports();
    EXPECT_FALSE(notice);
}

TEST(CrashRecorder, FatalSignalLeavesARecordInTheCrashFolder) {
    char name[64];
    // Builds the name from seconds in UTC and a process number, and returns its length. The buffer
    // must also end in a zero, because the next check but one reads it as a plain C string.
    const auto length = CrashRecorder::recordName(1'797'379'200, 42, name, sizeof name);
    EXPECT_EQ(std::string(name, length), "Duvela-2026-12-16-000000-42.crash");
    EXPECT_TRUE(DuvelaRemoval::isCrashRecord(name));

    testing::TemporaryDirectory root;
    const fs::path folder = root.path() / "crashes";
    for (const int signal : {SIGSEGV, SIGABRT}) {
        // The signal is raised in a child, so the handler and the death stay out of the test
        // process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!CrashRecorder::install(folder)) _exit(2);
            ::raise(signal);
            // Reached only if the signal did not end the child. The codes 2 and 3 tell a failed
            // install from a survived signal: the printed wait status is 512 for the first and 768
            // for the second. `_exit` keeps the child from running the test program's own exit
            // work.
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        // Writing the record must not swallow the signal: the child still has to die of the one
        // that was raised.
        EXPECT_EQ(WTERMSIG(status), signal);
        std::size_t found = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string file = entry.path().filename().string();
            // Both rounds write into the same folder, so the second also sees the first one's
            // record; the child's process number picks out the right one.
            if (!file.ends_with("-" + std::to_string(child) + ".crash")) continue;
            ++found;
            EXPECT_TRUE(DuvelaRemoval::isCrashRecord(file));
            EXPECT_NE(testing::fileContents(entry.path()).find("signal " + std::to_string(signal)),
                      std::string::npos);
            // Readable and writable by the owner alone, mode 0600.
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_EQ(found, 1u) << signal;
    }
}

}  // namespace
}  // namespace duvela
