// The support flows as the application makes them, over a throwaway HOME whose XDG folders lie
// inside it: a report built through the panel's part is a valid zip in the state folder, the
// flows reach the model's fields, the login item is the entry the model reads, and a demo run
// leaves HOME as it found it.
#include "app/SupportAssembly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QTimer>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "DuvelaUI/Core/DuvelaShare.h"
#include "DuvelaUI/Widgets/Alert.h"
#include "Platform/Bundle/BundleSignature.h"
#include "Platform/LoginItem/LinuxLoginItem.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/DesktopEntry.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayHome.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t second = 1'000'000'000;

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct SupportRig {
    testing::ThrowawayHome home;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::shared_ptr<platform::RecordingOpener> opener =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<RunLogger> logger;
    AssemblyParts parts;
    int quits = 0;

    std::vector<fs::path> relaunched;

    // `program`: the running program's place under HOME.
    explicit SupportRig(std::optional<std::string> scene, ModelSystem system = {},
                        std::vector<std::string> arguments = {},
                        std::shared_ptr<UpdateDriver> updateDriver = nullptr,
                        const fs::path& program = "elsewhere/duvela") {
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.system = std::move(system);
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        model = MacAppModel::make(std::move(services), scene);
        main->runUntilIdle();

        SupportContext context;
        context.model = model;
        context.main = main;
        context.settings = std::make_shared<platform::MemorySettingsStore>();
        context.demo = scene.has_value();
        if (!scene)
            logger = *RunLogger::create(home.home() / "state" / "duvela" / "logs", "duvela-mac",
                                        false, std::nullopt);
        context.logger = logger;
        context.program = home.home() / program;
        context.relaunchFrom = [this](const fs::path& at) { relaunched.push_back(at); };
        context.quit = [this] { ++quits; };
        context.shuttingDown = [] { return false; };
        context.keychain = std::make_shared<KeychainStore>(
            "app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
            KeychainStore::Accessibility::afterFirstUnlock,
            std::make_shared<platform::MemorySecretBackend>());
        context.opener = opener;
        context.work = work;
        context.arguments = std::move(arguments);
        context.updateDriver = std::move(updateDriver);
        addSupportParts(parts, context);
    }
};

TEST(SupportAssembly, AReportBuiltThroughThePanelsPartIsAValidZipInTheStateFolder) {
    SupportRig rig(std::nullopt);
    ASSERT_TRUE(rig.parts.paths.has_value());
    EXPECT_EQ(rig.parts.paths->stateFolder(), rig.home.home() / "state" / "duvela");
    for (const bool made :
         {rig.parts.report != nullptr, rig.parts.problemMark != nullptr,
          rig.parts.removal != nullptr, rig.parts.updates != nullptr, rig.parts.mover != nullptr,
          rig.parts.installerVolume != nullptr, rig.parts.loginItem != nullptr})
        EXPECT_TRUE(made);
    // A build without an update feed has no update source: the model says it cannot check and
    // the panel shows no update block.
    EXPECT_FALSE(rig.parts.updates->hasDriver());
    EXPECT_FALSE(rig.model->updater().state().canCheck);
    EXPECT_FALSE(makePaneActions(rig.parts).support.checkForUpdates);

    writeFile(rig.parts.paths->crashFolder() / "Duvela-20261216-2100.crash", "fatal signal 11\n");
    rig.parts.report->buildSupportReport(false);
    ASSERT_TRUE(rig.main->pumpUntil(
        [&] {
            return std::holds_alternative<ReportState::Ready>(rig.model->state().reportState.value);
        },
        10 * second));
    const fs::path zip = std::get<ReportState::Ready>(rig.model->state().reportState.value).url;
    EXPECT_EQ(zip.parent_path(), rig.parts.paths->reportsFolder());
    EXPECT_TRUE(zip.string().starts_with(rig.parts.paths->stateFolder().string() + "/"));
    EXPECT_EQ(rig.opener->revealed, std::vector<fs::path>{zip});

    platform::LinuxProcessRunner runner;
    EXPECT_TRUE(runner.run({"/usr/bin/zip", "-T", zip.string()}, {}).exitedCleanly());
    const auto names = runner.run({"/usr/bin/zipinfo", "-1", zip.string()}, {}).output;
    EXPECT_NE(names.find("summary.txt"), std::string::npos) << names;
    EXPECT_NE(names.find("Duvela-20261216-2100.crash"), std::string::npos) << names;
    EXPECT_NE(names.find("duvela-mac-"), std::string::npos) << names;
}

// Builds a report and answers its summary.
std::string summaryOf(SupportRig& rig) {
    rig.parts.report->buildSupportReport(false);
    EXPECT_TRUE(rig.main->pumpUntil(
        [&] {
            return std::holds_alternative<ReportState::Ready>(rig.model->state().reportState.value);
        },
        10 * second));
    const auto* ready = std::get_if<ReportState::Ready>(&rig.model->state().reportState.value);
    if (!ready) return {};
    platform::LinuxProcessRunner runner;
    return runner
        .run({"/usr/bin/unzip", "-p", ready->url.string(),
              ready->url.stem().string() + "/summary.txt"},
             {})
        .output;
}

TEST(SupportAssembly, TheSummaryReadsTheWiFiNowLowPowerAsTheEngineDoesAndListsTheNewestCrashes) {
    bool wifiOn = true;
    ModelSystem system;
    system.wifiPowerOn = [&wifiOn] { return std::optional<bool>(wifiOn); };
    // The power profile says low power; the firmware's profile (absent here) would say not.
    system.lowPowerMode = [] { return true; };
    SupportRig rig(std::nullopt, std::move(system));
    rig.model->refreshWiFiState();
    wifiOn = false;

    // The newest record alone fills the zip's budget; the list still names the ten newest.
    const fs::path crashes = rig.parts.paths->crashFolder();
    for (int i = 0; i < 12; ++i) {
        const fs::path file = crashes / fmt::format("Duvela-{:02}.crash", i);
        writeFile(file, "crash");
        if (i == 11) fs::resize_file(file, SupportReportFlow::crashBytes);
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(12 - i));
    }

    const std::string summary = summaryOf(rig);
    EXPECT_NE(summary.find("Wi-Fi 電源 オフ"), std::string::npos) << summary;
    EXPECT_NE(summary.find("、低電力モード オン"), std::string::npos) << summary;
    std::string listed;
    for (int i = 11; i >= 2; --i) listed += fmt::format("\n  Duvela-{:02}.crash", i);
    EXPECT_NE(summary.find("（新しい順）：" + listed + "\n\nlogs/"), std::string::npos) << summary;
    const auto building = testing::logLines(*rig.logger, "report_building");
    ASSERT_EQ(building.size(), 1u);
    EXPECT_EQ(building[0]["crashes"], 1);
}

TEST(SupportAssembly, TheSummaryShowsTheConfiguredRateWhileAPhoneIsOnItsWayShownOrLingering) {
    const ReceiverPeer phone{};
    const std::pair<ModelState::Phase, bool> cases[] = {
        {ModelState::Phase::listening(), false},
        {ModelState::Phase::preparing(phone), true},
        {ModelState::Phase::streaming(phone), true},
        {ModelState::Phase::lingeringWithoutDeadline(), true},
        {ModelState::Phase::stopped(), false},
    };
    for (const auto& [phase, shown] : cases) {
        SupportRig rig(std::nullopt);
        rig.model->setPhase(phase);
        EngineLive live;
        live.outputFps = 24;
        live.sentPerSec = 7;
        rig.model->set(&ModelState::live, live);
        const std::string summary = summaryOf(rig);
        EXPECT_EQ(summary.find("毎秒 今 24 枚") != std::string::npos, shown)
            << phase.logName() << "\n"
            << summary;
        EXPECT_EQ(summary.find("今 7"), std::string::npos) << phase.logName();
    }
}

TEST(SupportAssembly, TheFlowsReachTheModelAndTheLoginItemIsTheEntryTheModelReads) {
    SupportRig rig(std::nullopt);

    // No engine: the mark is shown but not sent, and goes after its time.
    rig.parts.problemMark->markProblem();
    EXPECT_TRUE(rig.model->state().problemMarkShown.has_value());
    EXPECT_FALSE(rig.model->state().problemMarkSentToPhone);
    rig.main->advance(ProblemMark::shownNs);
    EXPECT_FALSE(rig.model->state().problemMarkShown.has_value());

    const auto readByModel = ModelSystem::linuxDefaults().loginItemStatus;
    ASSERT_TRUE(rig.parts.loginItem->enable().has_value());
    EXPECT_EQ(readByModel(), LoginItemStatus::enabled);
    EXPECT_TRUE(fs::exists(rig.home.home() / "config" / "autostart" / "duvela.desktop"));
    ASSERT_TRUE(rig.parts.loginItem->disable().has_value());
    EXPECT_EQ(readByModel(), LoginItemStatus::notRegistered);
}

TEST(SupportAssembly, AMisplacedCopyDoesNotLookForTheInstallerVolume) {
    for (const bool misplaced : {false, true}) {
        SupportRig rig(std::nullopt);
        rig.model->set(&ModelState::runningFromMisplacedCopy, misplaced);
        rig.main->runUntilIdle();
        startSupportParts(rig.parts);
        // Beside the one task that clears a cut-off swap, the search is the only work the start
        // leaves on the queues.
        EXPECT_EQ(rig.main->runUntilIdle() > 1, !misplaced) << misplaced;
    }
}

// An updater that only counts its starts.
struct CountingDriver final : UpdateDriver {
    int starts = 0;
    void start(UpdateDriverDelegate*) override { ++starts; }
    bool canCheckForUpdates() const override { return true; }
    bool sessionInProgress() const override { return false; }
    std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override {
        return std::nullopt;
    }
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    void checkForUpdates() override {}
};

TEST(SupportAssembly, ARunToldToQuitAfterAWhileStartsNoUpdater) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 1},
        {{"--quit-after", "2.5"}, 0},
        // Not a time: nothing is armed, and the updater runs.
        {{"--quit-after", "soon"}, 1},
        {{"--quit-after"}, 1},
    };
    for (const auto& [arguments, starts] : cases) {
        auto driver = std::make_shared<CountingDriver>();
        SupportRig rig(std::nullopt, {}, arguments, driver);
        EXPECT_EQ(driver->starts, starts) << arguments.size();
        EXPECT_EQ(rig.model->updater().state().hasController, starts == 1) << arguments.size();
    }
}

// A login item that cannot be written says so under the switch until a change succeeds.
TEST(SupportAssembly, AFailedLoginItemChangeReachesTheModel) {
    SupportRig rig(std::nullopt);
    const auto effects = makePanelEffects(rig.parts);
    ASSERT_TRUE(effects.setLaunchAtLogin);
    // A file where the autostart folder goes: no entry can be written there.
    writeFile(rig.home.home() / "config" / "autostart", "");
    effects.setLaunchAtLogin(true);
    // The system's error in the application's language, whatever the locale.
    EXPECT_EQ(rig.model->state().loginItemError,
              std::optional<std::string>(
                  "変えられませんでした（フォルダではないものがパスの途中にあります）"));

    fs::remove(rig.home.home() / "config" / "autostart");
    effects.setLaunchAtLogin(true);
    EXPECT_EQ(rig.model->state().loginItemError, std::nullopt);
    EXPECT_TRUE(fs::exists(rig.home.home() / "config" / "autostart" / "duvela.desktop"));
}

// Whatever the desktop's language, the application's is the texts' own: the site is the Japanese
// one and a failure's detail shows as it is, in the panel the assembly makes.
TEST(SupportAssembly, TheTextsLanguageDecidesTheSiteAndTheFailureDetail) {
    const QLocale before;
    for (const auto& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale::c()}) {
        SCOPED_TRACE(locale.name().toStdString());
        QLocale::setDefault(locale);
        SupportRig rig(std::nullopt);
        EXPECT_EQ(rig.parts.preferredLanguages, std::vector<std::string>{"ja"});
        EXPECT_EQ(makePaneActions(rig.parts).support.siteURL, DuvelaShare::siteURL({"ja"}));
        EXPECT_FALSE(DuvelaShare::siteURL({"ja"}).ends_with("/en/"));

        const std::string detail =
            "待ち受けを開始できませんでした（このポートはほかのプログラムが使っています）";
        EngineFailure failure;
        failure.kind = EngineFailure::Kind::listen;
        failure.detail = detail;
        auto panel = makeMenuPanel(rig.parts);
        panel->show();
        QApplication::processEvents();
        rig.main->runUntilIdle();
        // Its opening reads the permission, which this machine does not give.
        rig.model->set(&ModelState::hasScreenCapture, true);
        rig.model->set(&ModelState::phase, ModelState::Phase::failed(failure));
        QApplication::processEvents();
        auto* open = panel->findChild<QAbstractButton*>("failureDetailButton");
        ASSERT_NE(open, nullptr);
        open->click();
        QApplication::processEvents();
        auto* shown = panel->findChild<QLabel*>("failureDetail");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text().toStdString(), detail);
        // The panel as the person sees it, for a developer to look at.
        rig.main->runUntilIdle();
        QApplication::processEvents();
        fs::create_directories(DUVELA_SHELL_PICTURES_DIR);
        panel->grab().save(QString::fromStdString(std::string(DUVELA_SHELL_PICTURES_DIR) +
                                                  "/failure-detail-" + locale.name().toStdString() +
                                                  ".png"));
    }
    QLocale::setDefault(before);
}

// The events of every run log under HOME, wherever the removal moved it.
std::vector<std::string> loggedEvents(const fs::path& home) {
    std::vector<std::string> events;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("\"event\":\"");
            if (at == std::string::npos) continue;
            const auto start = at + 9;
            events.push_back(line.substr(start, line.find('"', start) - start));
        }
    }
    return events;
}

// The removal stops the engine without quitting through it: its own lines after the stop reach
// the run log, which it closes once, after its last line.
TEST(SupportAssembly, TheRemovalsOwnLinesAfterTheStopReachTheRunLog) {
    SupportRig rig(std::nullopt);
    const auto logs = rig.home.home() / "state" / "duvela" / "logs";
    ASSERT_TRUE(fs::exists(logs));
    rig.parts.removal->removeDuvela();
    // Up to the closing alert, which would wait for a person: the logs are in the trash by then.
    ASSERT_TRUE(rig.main->pumpUntil([&] { return !fs::exists(logs); }, 60 * second));
    const auto events = loggedEvents(rig.home.home());
    EXPECT_EQ(std::count(events.begin(), events.end(), "app_quit"), 1) << events.size();
    const auto finishing = std::find(events.begin(), events.end(), "remove_duvela_finishing");
    ASSERT_NE(finishing, events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "app_quit") - finishing, 1);
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// From a build folder, in a build without a signer: the install gets the program and every file
// it uses beside it, nothing else of the folder; the copy checks out as this copy's own bytes, and
// the program starts from the install.
TEST(SupportAssembly, AMoveFromABuildCarriesTheProgramsFilesAndRelaunches) {
    if (platform::BundleSignature::compiledIn().hasSigner())
        GTEST_SKIP() << "a signed build installs only signed copies";
    SupportRig rig(std::nullopt, {}, {}, nullptr, "build/app/duvela");
    const fs::path build = rig.home.home() / "build" / "app";
    const std::vector<std::pair<std::string, std::string>> carried = {
        {"duvela", "#!/bin/sh\necho 2.0\n"},
        {std::string(CopyChecks::buildInfoName), R"({"version": "2.0", "build": "7"})"},
        {std::string(FirewallCheck::toolName), "#!/bin/sh\necho off\n"},
        {std::string(CopyChecks::licensesName), "licences\n"},
    };
    for (const auto& [name, text] : carried) writeFile(build / name, text);
    writeFile(build / "CMakeFiles" / "duvela.dir" / "main.cpp.o", "object");
    writeFile(build / "duvela-release", "another program");

    rig.parts.mover->moveToApplications();
    rig.main->runUntilIdle();

    const fs::path install = rig.home.home() / "Applications" / "Duvela";
    const auto moved = testing::logLines(*rig.logger, "move_to_applications");
    ASSERT_EQ(moved.size(), 1u) << contents(rig.logger->currentURL());
    EXPECT_EQ(moved[0]["signature_ok"], true);
    EXPECT_EQ(moved[0]["build"], 7);
    EXPECT_FALSE(rig.model->state().moveToApplicationsFailed);
    EXPECT_EQ(rig.relaunched, std::vector<fs::path>{install / "duvela"});
    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator(install))
        held.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (const auto& [name, text] : carried) {
        expected.insert(name);
        EXPECT_EQ(contents(install / name), text) << name;
    }
    EXPECT_EQ(held, expected);
    EXPECT_EQ(fs::status(install / FirewallCheck::toolName).permissions() & fs::perms::owner_exec,
              fs::status(build / FirewallCheck::toolName).permissions() & fs::perms::owner_exec);
}

// A build without a signer has no signature to compare: its replace question says what the build
// information of the two copies tells, and cancelling it leaves the copy in place as it was.
TEST(SupportAssembly, AnUnsignedBuildAsksAboutTheVersionInPlaceNotASignature) {
    if (platform::BundleSignature::compiledIn().hasSigner())
        GTEST_SKIP() << "a signed build asks about its signer";
    struct Case {
        const char* name;
        const char* installed;
        const char* says;
    };
    const Case cases[] = {
        {"older", R"({"version": "1.0", "build": "3"})", "古いバージョンの Duvela を"},
        {"newer", R"({"version": "2.1", "build": "9"})", "このバージョンより新しいバージョンです"},
        {"same-version", R"({"version": "2.0", "build": "7"})", "同じバージョンの別のビルドです"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupportRig rig(std::nullopt, {}, {}, nullptr, "build/app/duvela");
        const fs::path build = rig.home.home() / "build" / "app";
        writeFile(build / "duvela", "#!/bin/sh\necho 2.0\n");
        writeFile(build / CopyChecks::buildInfoName, R"({"version": "2.0", "build": "7"})");
        const fs::path install = rig.home.home() / "Applications" / "Duvela";
        writeFile(install / "duvela", "#!/bin/sh\necho another\n");
        writeFile(install / CopyChecks::buildInfoName, c.installed);

        // The alert runs modally, as in the program; the test reads it and cancels.
        std::optional<ui::AlertContent> asked;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (auto* widget : QApplication::topLevelWidgets()) {
                auto* alert = qobject_cast<ui::Alert*>(widget);
                if (!alert || !alert->isVisible() || asked) continue;
                asked = alert->content();
                QDir().mkpath(DUVELA_SHELL_PICTURES_DIR);
                alert->grab().save(QDir(DUVELA_SHELL_PICTURES_DIR)
                                       .filePath(QString("replace-question-") + c.name + ".png"));
                alert->button(1)->click();
            }
        });
        watch.start();
        rig.parts.mover->moveToApplications();
        rig.main->runUntilIdle();
        watch.stop();

        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->message, "「~/Applications」の Duvela を置き換えますか？");
        EXPECT_NE(asked->informative.find(c.says), std::string::npos) << asked->informative;
        EXPECT_EQ(asked->informative.find("署名"), std::string::npos) << asked->informative;
        EXPECT_EQ(contents(install / CopyChecks::buildInfoName), c.installed);
        EXPECT_TRUE(rig.relaunched.empty());
        EXPECT_FALSE(rig.model->state().movingToApplications);
        EXPECT_FALSE(rig.model->state().moveToApplicationsFailed);
    }
}

// A move whose old copy the trash refuses tells the person at once, in the application's words:
// what happened, where both copies are now and what works from here; the banner keeps it.
TEST(SupportAssembly, AFailedMoveSaysAtOnceWhatHappenedAndWhereBothCopiesAre) {
    if (platform::BundleSignature::compiledIn().hasSigner())
        GTEST_SKIP() << "a signed build installs only signed copies";
    SupportRig rig(std::nullopt, {}, {}, nullptr, "build/app/duvela");
    const fs::path build = rig.home.home() / "build" / "app";
    writeFile(build / "duvela", "#!/bin/sh\necho 2.0\n");
    writeFile(build / CopyChecks::buildInfoName, R"({"version": "2.0", "build": "7"})");
    const fs::path install = rig.home.home() / "Applications" / "Duvela";
    const std::string old = R"({"version": "1.0", "build": "3"})";
    writeFile(install / "duvela", "#!/bin/sh\necho 1.0\n");
    writeFile(install / CopyChecks::buildInfoName, old);
    // A trash folder that is a link is not the person's own: the trash refuses.
    fs::create_directories(rig.home.home() / "elsewhere");
    fs::create_directories(rig.parts.paths->dataHome);
    fs::create_directory_symlink(rig.home.home() / "elsewhere",
                                 rig.parts.paths->dataHome / "Trash");

    // Both alerts run modally, as in the program: the test replaces, then reads what it is told.
    std::vector<ui::AlertContent> shown;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (auto* widget : QApplication::topLevelWidgets()) {
            auto* alert = qobject_cast<ui::Alert*>(widget);
            if (!alert || !alert->isVisible() || alert->chosen()) continue;
            shown.push_back(alert->content());
            if (shown.size() == 2) {
                QDir().mkpath(DUVELA_SHELL_PICTURES_DIR);
                alert->grab().save(QDir(DUVELA_SHELL_PICTURES_DIR).filePath("move-failed.png"));
            }
            alert->button(0)->click();
        }
    });
    watch.start();
    rig.parts.mover->moveToApplications();
    rig.main->runUntilIdle();
    watch.stop();

    ASSERT_EQ(shown.size(), 2u);
    const auto& told = shown[1];
    EXPECT_EQ(told.message, "Duvela を「~/Applications」へ移せませんでした");
    EXPECT_EQ(told.buttons, std::vector<std::string>{"OK"});
    for (const std::string& says :
         {std::string("ゴミ箱へ移せなかったため（ゴミ箱のフォルダがこのユーザー専用ではありません"),
          std::string("ありません）、元の場所に戻しました。"), "元の Duvela：" + install.string(),
          "この Duvela：" + build.string(),
          std::string("「~/Applications」の Duvela を削除してから、Duvela を終了し、")})
        EXPECT_NE(told.informative.find(says), std::string::npos) << says << "\n"
                                                                  << told.informative;
    EXPECT_EQ(contents(install / CopyChecks::buildInfoName), old);
    EXPECT_TRUE(rig.model->state().moveToApplicationsFailed);
    ASSERT_TRUE(rig.model->state().moveToApplicationsFailure);
    EXPECT_EQ(rig.model->state().moveToApplicationsFailure->kind,
              MoveFailureNote::Kind::trashRefused);
    EXPECT_FALSE(rig.model->state().movingToApplications);
    EXPECT_TRUE(rig.relaunched.empty());
}

// A move or an update cut off half-way (the process ended mid-copy) left its staged copy beside
// the install, or the old copy on its way to the trash: every start removes the one and sends the
// other to the trash, in a build without an update source too. Whatever else is there stays: the
// old copy an update kept, a copy put back from the trash, the install.
TEST(SupportAssembly, EveryStartSettlesWhatASwapCutOffHalfWayLeft) {
    SupportRig rig(std::nullopt);
    ASSERT_FALSE(rig.parts.updates->hasDriver());
    const fs::path beside = rig.home.home() / "Applications";
    const fs::path staged = beside / ".Duvela-swap-0123456789abcdef";
    writeFile(staged / "duvela", "partial");
    const fs::path replaced = beside / ".Duvela-replaced-0123456789abcdef";
    writeFile(replaced / "duvela", "the old copy");
    const std::vector<std::string> kept = {"Duvela", ".Duvela-previous-0123456789abcdef",
                                           ".Duvela-0123456789abcdef", ".Duvela-swap-0123"};
    for (const auto& name : kept) writeFile(beside / name / "duvela", "theirs");

    startSupportParts(rig.parts, rig.home.home() / "elsewhere" / "duvela");
    rig.main->runUntilIdle();

    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_EQ(contents(rig.parts.paths->dataHome / "Trash" / "files" / "Duvela" / "duvela"),
              "the old copy");
    for (const auto& name : kept) EXPECT_EQ(contents(beside / name / "duvela"), "theirs") << name;
}

// A start from the per-user install, however the copy got there (moved, updated, put there by
// hand), makes the launcher's entry name it and points a login item that is on at it; a start from
// anywhere else changes neither, and a login item that is off stays off.
TEST(SupportAssembly, AStartFromTheInstallNamesItInTheLauncherAndTheLoginItem) {
    struct Case {
        const char* name;
        const char* program;
        bool loginOn;
        bool named;
    };
    const Case cases[] = {
        {"install, login on", "Applications/Duvela/duvela", true, true},
        {"install, login off", "Applications/Duvela/duvela", false, true},
        {"elsewhere, login on", "elsewhere/duvela", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupportRig rig(std::nullopt, {}, {}, nullptr, c.program);
        const fs::path program = rig.home.home() / c.program;
        const fs::path autostart = rig.home.home() / "config" / "autostart" / "duvela.desktop";
        // The entry an earlier copy wrote, naming that copy (now in the trash).
        const fs::path trashed = rig.home.home() / "data" / "Trash" / "files" / "Duvela" / "duvela";
        if (c.loginOn) {
            ASSERT_TRUE(
                platform::LinuxLoginItem(rig.home.home() / "config", "duvela", trashed, "Duvela")
                    .enable()
                    .has_value());
        }
        const auto paths = *rig.parts.paths;

        startSupportParts(rig.parts, program);

        const auto launcher = contents(paths.desktopEntryFile());
        EXPECT_EQ(launcher, c.named ? *desktopEntryText(program, paths.folderName) : "");
        EXPECT_EQ(fs::exists(paths.desktopIconFile()), c.named);
        const auto login = contents(autostart);
        if (!c.loginOn) {
            EXPECT_FALSE(fs::exists(autostart));
            continue;
        }
        const auto exec =
            "Exec=" + *platform::LinuxLoginItem::execValue(c.named ? program : trashed);
        EXPECT_NE(login.find(exec + "\n"), std::string::npos) << login;
    }
}

TEST(SupportAssembly, ADemoWritesNothingUnderHome) {
    SupportRig rig(std::string("settings-support"));
    EXPECT_EQ(rig.parts.installerVolume, nullptr);

    rig.parts.report->buildSupportReport(true);
    rig.parts.problemMark->markProblem();
    rig.parts.removal->confirmRemoval();
    rig.parts.mover->moveToApplications();
    ASSERT_TRUE(rig.parts.loginItem->enable().has_value());
    startSupportParts(rig.parts);
    rig.main->advance(60 * second);

    EXPECT_TRUE(std::holds_alternative<ReportState::Ready>(rig.model->state().reportState.value));
    EXPECT_FALSE(rig.parts.removal->removing());
    EXPECT_EQ(rig.quits, 0);
    EXPECT_EQ(rig.home.listing(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace duvela
