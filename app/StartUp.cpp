#include "app/StartUp.h"

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSessionManager>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Shell/AppDelegate.h"
#include "Duvela/Shell/InstanceCheck.h"
#include "Duvela/Support/CrashRecorder.h"
#include "Duvela/Support/SupportPaths.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Diagnostics/SystemInfo.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaUI/Widgets/Announcer.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Instance/LinuxSingleInstance.h"
#include "Platform/QtLoop/QtMainQueue.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "Platform/System/LinuxSystemFacts.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "app/AppAssembly.h"
#include "app/CommandLine.h"
#include "app/ConsoleStatus.h"
#include "app/DemoWindows.h"
#include "app/QtAlertPresenter.h"
#include "app/StoredSettings.h"
#include "app/SupportAssembly.h"
#include "app/TrayIcon.h"

namespace duvela {

namespace {

// The application's identifier, ahead of the pairing service's suffix in the Secret Service, and
// the name of its folder in the user's runtime folder.
constexpr std::string_view applicationIdentifier = "app.duvela";
constexpr std::string_view instanceName = "duvela";
// Only for the tests of the quit's bound: the teardown never reports that it finished.
constexpr const char* teardownNeverEndsVariable = "DUVELA_TEST_TEARDOWN_NEVER_ENDS";
// Only for those tests: the quit watchdog's two delays in milliseconds, "first,second".
constexpr const char* watchdogDelaysVariable = "DUVELA_TEST_QUIT_WATCHDOG_MS";
// Only for the tests that pair through the program's screen: the panel, once the tray's icon is
// clicked, goes to its pairing pane and shows the code as the pane's button does; with no tray,
// the panel opens at the launch as the icon's click opens it.
constexpr const char* openPairingVariable = "DUVELA_TEST_OPEN_PAIRING";
// Only for the tests that run two copies: each alert is answered with this button (0 the first)
// instead of being shown.
constexpr const char* alertAnswerVariable = "DUVELA_TEST_ALERT_ANSWER";

// A stop asked for during the start-up is answered once the step under way has ended; a step
// that takes longer than this is abandoned with the process.
constexpr std::chrono::milliseconds startupGrace{300};
// How often the instance check's wait looks whether a stop was asked for.
constexpr std::uint64_t stopLookNs = 100'000'000;

class AnsweredAlerts final : public AlertPresenter {
  public:
    explicit AnsweredAlerts(std::size_t answer) : answer_(answer) {}
    std::optional<std::size_t> run(const ShellAlert& alert) override {
        if (answer_ < alert.buttons.size()) return answer_;
        return std::nullopt;
    }

  private:
    std::size_t answer_;
};

// Makes what shows the alerts (a display, the application) only when there is one to show: most
// starts ask nothing.
class AlertsWhenAsked final : public AlertPresenter {
  public:
    explicit AlertsWhenAsked(std::function<std::shared_ptr<AlertPresenter>()> make)
        : make_(std::move(make)) {}
    std::optional<std::size_t> run(const ShellAlert& alert) override {
        if (!made_) made_ = make_();
        // No display to ask on: as if dismissed.
        return made_ ? made_->run(alert) : std::nullopt;
    }

  private:
    std::function<std::shared_ptr<AlertPresenter>()> make_;
    std::shared_ptr<AlertPresenter> made_;
};

std::optional<std::size_t> answeredAlerts() {
    const char* answer = std::getenv(alertAnswerVariable);
    if (!answer || !*answer) return std::nullopt;
    char* end = nullptr;
    const unsigned long index = std::strtoul(answer, &end, 10);
    if (*end != '\0') return std::nullopt;
    return index;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela: %s\n", text.c_str());
    return 1;
}

// The quit's bound, with the delays a test asked for when it named two whole numbers.
std::shared_ptr<QuitWatchdog> makeWatchdog() {
    const char* text = std::getenv(watchdogDelaysVariable);
    unsigned long first = 0;
    unsigned long second = 0;
    char end = 0;
    if (text != nullptr && std::sscanf(text, "%lu,%lu%c", &first, &second, &end) == 2) {
        return std::make_shared<ThreadQuitWatchdog>(std::chrono::milliseconds(first),
                                                    std::chrono::milliseconds(second));
    }
    return std::make_shared<ThreadQuitWatchdog>();
}

// When the X server goes away (every logout is such a loss), Qt ends the process with exit()
// from inside its event loop while the engine's threads still run, and the static destructors
// that exit() runs pull the ground from under them. That end is taken here instead, once: the run
// log is closed and the process ends at once, with nothing torn down under a running thread and
// no crash left behind for the next start to report.
std::atomic<bool> lossEndArmed{false};
std::atomic<RunLogger*> lossEndLogger{nullptr};

void endAfterDisplayLoss() {
    if (!lossEndArmed.exchange(false)) return;
    std::fprintf(stderr, "duvela: the X server went away\n");
    if (auto* logger = lossEndLogger.load()) logger->close();
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

StartUp::StartUp(int& argc, char** argv)
    : argc_(argc), argv_(argv), commandLine_(argv, argv + argc) {
    arguments_.assign(commandLine_.begin() + 1, commandLine_.end());
}

int StartUp::run() {
    if (const auto end = watchStopSignals()) return *end;
    if (const auto end = readCommandLine()) return *end;
    if (const auto end = claimSingleInstance()) return *end;
    if (const auto end = startOwnXServer()) return *end;
    if (const auto end = openXDisplay()) return *end;
    startRunLog();
    clearAbandonedDisplays();
    if (const auto end = readSettings()) return *end;
    prepareKeychain();
    if (const auto end = makeApplication()) return *end;
    if (const auto end = openEngineServices()) return *end;
    assemble();
    queueLaunch();
    return runUntilQuit();
}

StartUp::~StartUp() {
    // The watcher first: from here no signal posts to the queue that is about to go.
    ownServerCleanup_.reset();
    stopSignals_.reset();
    tray_.reset();
    demoWindows_.reset();
    if (statusSubscription_) assembly_->model()->unsubscribe(*statusSubscription_);
    delegate_.reset();
    assembly_.reset();
    instance_.reset();
    main_.reset();
    announcer_.reset();
    announcerHost_.reset();
    engineServices_.reset();
    application_.reset();
    keychain_.reset();
    x_.reset();
    settings_.reset();
    logger_.reset();
    ownServer_.reset();
}

int StartUp::stopped() {
    std::fprintf(stderr, "duvela: stopped\n");
    return 0;
}

StartUp::Step StartUp::watchStopSignals() {
    auto watched =
        StopSignals::watch(startupGrace, [] { std::fprintf(stderr, "duvela: stopped\n"); });
    if (!watched) return fail("the stop signals cannot be watched: " + watched.error());
    stopSignals_ = std::move(*watched);
    return std::nullopt;
}

StartUp::Step StartUp::readCommandLine() {
    // Before anything starts: no X server, no icon, no run log for a question or a typing slip.
    switch (const auto line = CommandLine::read(arguments_); line.ask) {
        case CommandLine::Ask::help:
            std::fputs(CommandLine::usage().c_str(), stdout);
            return 0;
        case CommandLine::Ask::refuse:
            std::fprintf(stderr, "duvela: %s\n%s", line.reason.c_str(),
                         CommandLine::usage().c_str());
            return 2;
        case CommandLine::Ask::run:
            break;
    }
    // "--demo SCENE" is the short form of "--ui-demo SCENE".
    auto demoLine = commandLine_;
    if (std::ranges::find(demoLine, "--ui-demo") == demoLine.end())
        if (auto at = std::ranges::find(demoLine, "--demo"); at != demoLine.end())
            *at = "--ui-demo";
    demo_ = DemoMode::parse(demoLine);
    std::error_code unreadable;
    program_ = std::filesystem::read_symlink("/proc/self/exe", unreadable);
    if (unreadable) program_ = std::filesystem::absolute(commandLine_[0], unreadable);
    return std::nullopt;
}

StartUp::Step StartUp::claimSingleInstance() {
    // A demo touches nothing of the user's, the claim included.
    if (demo_.scene) return std::nullopt;
    auto root = platform::LinuxSingleInstance::runtimeFolderFromEnvironment();
    if (!root) {
        unclaimed_ = root.error();
        return std::nullopt;
    }
    instance_ = std::make_shared<platform::LinuxSingleInstance>(*root, std::string(instanceName));
    // The check's waits run on a loop of their own: the application's does not exist yet.
    auto queue = std::make_shared<platform::AsioMainQueue>();
    std::optional<InstanceCheck::Outcome> outcome;
    std::shared_ptr<AlertPresenter> alerts;
    if (const auto answer = answeredAlerts())
        alerts = std::make_shared<AnsweredAlerts>(*answer);
    else
        alerts = std::make_shared<AlertsWhenAsked>([this] { return alertsOnScreen(); });
    const auto check = InstanceCheck::make({
        .instance = instance_,
        .main = queue,
        .alerts = std::move(alerts),
        .bundlePath = program_.parent_path(),
        .isMisplaced =
            [](const std::filesystem::path& folder) { return CopyChecks::isMisplacedCopy(folder); },
        // Only a switch to this copy writes (its mark for the other copy's quit).
        .settings = [this]() -> std::shared_ptr<platform::SettingsStore> {
            if (!settings_) (void)readSettings();
            return settings_;
        },
        .now = [] { return std::chrono::system_clock::now(); },
        .startedBy = NewInstance::startedBy(),
        .done = [&outcome](InstanceCheck::Outcome done) { outcome = std::move(done); },
    });
    // Held here only: the check holds the queue, and a task the queue drops must not hold it.
    queue->post([weak = std::weak_ptr(check)] {
        if (const auto held = weak.lock()) held->start();
    });
    const auto settled = [&] { return outcome.has_value() || stopSignals_->requested(); };
    // Bounded by the check's own waits and the person's answer to an alert.
    while (!settled()) queue->pumpUntil(settled, stopLookNs);
    if (!outcome) return stopped();
    // Handed over to the copy that runs: nothing else was made, and nothing is said.
    if (!outcome->launch) return 0;
    unclaimed_ = outcome->unclaimed;
    return std::nullopt;
}

std::shared_ptr<AlertPresenter> StartUp::alertsOnScreen() {
    if (startOwnXServer() || makeApplication()) return nullptr;
    return std::make_shared<QtAlertPresenter>();
}

StartUp::Step StartUp::startOwnXServer() {
    if (ownServer_ || !displayName_.empty()) return std::nullopt;
    if (const char* named = std::getenv("DISPLAY"); named && *named) {
        displayName_ = named;
        return std::nullopt;
    }
    auto started = platform::EmbeddedXServer::start(
        {.kind = std::nullopt, .cancelled = [this] { return stopSignals_->requested(); }});
    if (stopSignals_->requested()) return stopped();
    if (!started) return fail("no X display, and none could be started: " + started.error());
    ownServer_ = std::move(*started);
    ownServerCleanup_.emplace(
        stopSignals_->cleanUpOnAbandon([server = ownServer_.get()] { server->stop(); }));
    displayName_ = ownServer_->displayName();
    // The windows go to the same server.
    setenv("DISPLAY", displayName_.c_str(), 1);
    std::fprintf(stderr, "duvela: started an X server on %s\n", displayName_.c_str());
    return std::nullopt;
}

StartUp::Step StartUp::openXDisplay() {
    if (demo_.scene) return std::nullopt;
    auto opened = platform::LinuxX11Display::open(displayName_);
    if (stopSignals_->requested()) return stopped();
    if (!opened)
        return fail("the X display cannot be used: " +
                    std::string(platform::LinuxX11Display::description(opened.error())));
    x_ = *opened;
    // An application made earlier for an alert replaced the quiet handler of a lost server.
    if (application_) platform::LinuxX11Connection::keepLossQuiet();
    return std::nullopt;
}

void StartUp::startRunLog() {
    if (demo_.scene) return;
#if !defined(__SANITIZE_ADDRESS__)
    // A fatal signal leaves a record for the crash notice and the support report. Builds with
    // the sanitizers keep their own handlers, whose reports say more.
    if (const auto paths = SupportPaths::fromProcessEnvironment())
        (void)CrashRecorder::install(paths->crashFolder());
#endif
    const char* home = std::getenv("HOME");
    platform::LinuxSystemFacts facts;
    logger_ = CopyChecks::makeRunLogger(
        RunLogger::defaultDirectory(), commandLine_, home ? home : "",
        CopyChecks::buildInfo(program_.parent_path()), SystemInfo::snapshot(facts));
    if (logger_ && unclaimed_)
        logger_->log("instance_check_failed", {{"error", unclaimed_->description()}});
}

void StartUp::clearAbandonedDisplays() {
    if (!x_) return;
    // A copy that was killed while a phone watched left its display on: it goes before anything
    // of this run is built, so the desktop is the user's own again.
    for (const auto& left : x_->clearAbandonedDisplays())
        if (logger_)
            logger_->log("display_abandoned_removed",
                         {{"display", static_cast<std::int64_t>(left.id)},
                          {"name", LogText::clip(left.name, 64)}});
}

StartUp::Step StartUp::readSettings() {
    if (settings_) return std::nullopt;
    if (demo_.scene) {
        // A demo touches nothing of the user's.
        settings_ = std::make_shared<platform::MemorySettingsStore>();
        return std::nullopt;
    }
    // A settings file that cannot be used stops the start: read as "nothing paired", it would
    // lose the phones.
    auto settingsFile =
        platform::FileSettingsStore::open(platform::FileSettingsStore::defaultPath());
    if (stopSignals_->requested()) return stopped();
    if (!settingsFile)
        return fail("the settings cannot be read: " + settingsFile.error().description());
    if (settingsFile->setAside) {
        std::fprintf(
            stderr, "duvela: the settings file could not be read (%s); it was moved to %s\n",
            settingsFile->setAside->reason.c_str(), settingsFile->setAside->movedTo.c_str());
        // The file that takes its place is this version's: the phones in the keyring are kept and
        // come back from there, never dropped by the migration of an older format that an empty
        // file would otherwise look like.
        (void)settingsFile->store->set(PairingRegistry::formatKey, PairingRegistry::currentFormat);
    }
    settings_ = settingsFile->store;
    return std::nullopt;
}

void StartUp::prepareKeychain() {
    if (demo_.scene) return;
    // The keyring is not read here: the start never waits for it. Each listed phone's secret is
    // looked up when the phone comes, and the whole keyring is read away from the main queue once
    // the launch has begun (the pairing flow's reconcile).
    keychain_ = std::make_shared<KeychainStore>(
        std::string(applicationIdentifier) + std::string(KeychainStore::pairingServiceSuffix),
        KeychainStore::Accessibility::afterFirstUnlock);
}

StartUp::Step StartUp::makeApplication() {
    if (application_) return std::nullopt;
    application_ = std::make_unique<QApplication>(argc_, argv_);
    // Qt's own handler of a lost server calls exit() from whichever thread met the loss, the
    // engine's included; the program's connections are marked lost instead.
    if (x_) platform::LinuxX11Connection::keepLossQuiet();
    QApplication::setApplicationName("Duvela");
    QApplication::setQuitOnLastWindowClosed(false);
    ui::applyApplicationLook();
    if (stopSignals_->requested()) return stopped();
    main_ = std::make_shared<platform::QtMainQueue>();
    return std::nullopt;
}

StartUp::Step StartUp::openEngineServices() {
    if (!x_) return std::nullopt;
    auto built = LinuxEngineServices::open(
        {.main = main_,
         .x = x_,
         .logger = logger_,
         .keyboardPostToPid = StoredSettings::read(*settings_).keyboardPostToPid});
    if (!built) return fail(built.error());
    std::fprintf(stderr, "duvela: encoding %s (%s)\n",
                 std::string(rawValue(built->codec.codec)).c_str(), built->codec.why.c_str());
    engineServices_ = std::move(*built);
    if (stopSignals_->requested()) return stopped();
    return std::nullopt;
}

void StartUp::quit() {
    if (delegate_) delegate_->applicationShouldTerminate();
}

void StartUp::assemble() {
    assembly_ = std::make_unique<AppAssembly>(AppAssembly::Config{
        .main = main_,
        .settings = settings_,
        .logger = logger_,
        .keychain = keychain_,
        .engineServices = std::move(engineServices_),
        .arguments = arguments_,
        .program = program_,
        .demo = demo_.scene,
        .demoScreenHeight = demo_.screenHeight,
        .quit = [this] { quit(); },
        .shuttingDown =
            [this] {
                return delegate_ && (delegate_->terminating() ||
                                     delegate_->model()->state().acceptGate.shuttingDown);
            },
        .offerInstance =
            [this] {
                if (instance_) instance_->offerToChild();
            },
        .keepInstance =
            [this] {
                if (!instance_) return;
                // A copy that started after the new one ended holds the claim now: this one, the
                // second, makes way once the failed relaunch has been dealt with.
                if (const auto kept = instance_->keepClaim(); kept && *kept)
                    main_->post([this] { quit(); });
            },
        .opener = nullptr,
        .systemSettings = nullptr,
        .work = nullptr,
        // The desktop's own reduced-motion setting.
        .motion = nullptr,
    });
    const auto& model = assembly_->model();

    // What the engine does, on standard error as the headless program said it.
    status_ = std::make_shared<ConsoleStatus>(47123);
    if (!demo_.scene)
        statusSubscription_ = model->subscribe([weak = std::weak_ptr(model), status = status_] {
            auto m = weak.lock();
            if (!m) return;
            for (const auto& line :
                 status->update(m->state().phase.logName(), m->state().tcpPort, m->state().udpPort))
                std::fprintf(stderr, "duvela: %s\n", line.c_str());
        });

    announcerHost_ = std::make_unique<QWidget>();
    announcer_ = std::make_unique<ui::Announcer>(announcerHost_.get());
    model->announce = [](const std::string& text) {
        if (auto* a = ui::Announcer::current()) a->post(QString::fromStdString(text));
    };

    const bool teardownNeverEnds = std::getenv(teardownNeverEndsVariable) != nullptr;
    delegate_ = AppDelegate::make({
        .model = model,
        .windows = assembly_->windows(),
        .watchdog = makeWatchdog(),
        .arguments = arguments_,
        .removalQuitAllowed =
            [this] {
                const auto& removal = assembly_->supportParts().removal;
                return removal && removal->quitAllowed();
            },
        .terminateNow = [] { QCoreApplication::quit(); },
        .teardownDone = teardownNeverEnds ? std::function<void()>([] {})
                                          : std::function<void()>([] { QCoreApplication::quit(); }),
        .activate = [this] { assembly_->bringOwnWindowsForward(); },
        .announce = model->announce,
        .willLaunch =
            [this] {
                NewInstance::reportReady();
                showTray();
            },
        .showDemoWindows = [this] { showDemoWindows(); },
        // A later copy then waits for this one's end instead of handing over to it.
        .willTerminate =
            [this] {
                if (instance_) instance_->markQuitting();
            },
    });
}

void StartUp::showTray() {
    if (demo_.scene || tray_) return;
    tray_ =
        std::make_unique<TrayIcon>(assembly_->model(), [this] { return assembly_->makePanel(); });
    if (!std::getenv(openPairingVariable)) return;
    tray_->panelOpened = [this] {
        if (auto* panel = tray_->panel())
            panel->dispatcher().dispatch(
                panel::PanelAction::of(panel::PanelAction::Kind::openPairing));
        if (const auto& pairing = assembly_->pairing()) pairing->revealPairingQR();
    };
    // With no tray to click, the panel opens as a click would open it.
    if (!TrayIcon::available()) main_->post([this] { tray_->openPanel(); });
}

void StartUp::showDemoWindows() {
    demoWindows_ = std::make_unique<DemoWindows>(DemoWindows::Config{
        .model = assembly_->model(),
        .scene = *demo_.scene,
        .seconds = demo_.seconds,
        .windows = assembly_->windows(),
        .makePanel = [this]() -> std::unique_ptr<QWidget> { return assembly_->makePanel(); },
        .quit = [this] { quit(); },
    });
    demoWindows_->show();
}

void StartUp::queueLaunch() {
    // The launch comes first; a command another copy sent meanwhile, and a stop signal taken
    // during the start, are answered after it.
    main_->post([this] { delegate_->didFinishLaunching(); });
    if (!demo_.scene)
        main_->post([this] { startSupportParts(assembly_->supportParts(), program_); });
    if (instance_)
        instance_->deliverCommands(*main_, [this](platform::InstanceCommand command) {
            if (command == platform::InstanceCommand::reopen)
                delegate_->applicationShouldHandleReopen(assembly_->ownWindowShows());
            else if (command == platform::InstanceCommand::quitForSwitch)
                delegate_->applicationShouldTerminate();
        });
    // From here each stop signal is a quit request on the main queue, like the tray's quit.
    stopSignals_->running([main = std::weak_ptr(main_), this] {
        if (auto queue = main.lock()) queue->post([this] { quit(); });
    });
    ownServerCleanup_.reset();
    // The session's end asks to quit as the user would.
    QObject::connect(application_.get(), &QGuiApplication::commitDataRequest,
                     [this](QSessionManager&) { quit(); });
}

int StartUp::runUntilQuit() {
    // Only an exit() from inside the loop is a lost display; the return below ends as it always
    // did.
    lossEndLogger = logger_.get();
    static const bool lossEndRegistered = std::atexit(endAfterDisplayLoss) == 0;
    lossEndArmed = lossEndRegistered;
    application_->exec();
    lossEndArmed = false;
    lossEndLogger = nullptr;
    return 0;
}

}  // namespace duvela
