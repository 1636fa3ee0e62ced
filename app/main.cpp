// `duvela`: the tray application that shares an extra display with a paired phone. It opens the X
// display named by $DISPLAY, or starts an X server of its own when there is none, clears away the
// displays that killed copies left on it, reads the settings (the paired phones' secrets only once
// it runs, away from its main queue), and then runs as one copy per user: an icon in the tray with
// the menu panel under it, a welcome on first launch, and a quit (the tray's, a stop signal's, the
// session's end) that never hangs. A signal during the start-up ends it as promptly, with what it
// had made let go.
//
// "--ui-demo SCENE" shows one canned scene in one window instead, prints the window's id and
// ends after "--demo-seconds" (20 by default); it reads and writes nothing of the user's.
// "--help" prints the options and ends; an option it does not know, or an option's value that is
// missing or malformed, ends it with them on standard error.
#include <signal.h>
#include <sys/signalfd.h>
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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Duvela/Demo/DemoMode.h"
#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Shell/AppDelegate.h"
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
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/Runtime/FreedMemory.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "Platform/System/LinuxSystemFacts.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "app/AppAssembly.h"
#include "app/CommandLine.h"
#include "app/ConsoleStatus.h"
#include "app/DemoWindows.h"
#include "app/QtAlertPresenter.h"
#include "app/StopSignals.h"
#include "app/StoredSettings.h"
#include "app/SupportAssembly.h"
#include "app/TrayIcon.h"

namespace {

using namespace duvela;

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

std::shared_ptr<AlertPresenter> makeAlerts() {
    const char* answer = std::getenv(alertAnswerVariable);
    if (!answer || !*answer) return std::make_shared<QtAlertPresenter>();
    char* end = nullptr;
    const unsigned long index = std::strtoul(answer, &end, 10);
    if (*end != '\0') return std::make_shared<QtAlertPresenter>();
    return std::make_shared<AnsweredAlerts>(index);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela: %s\n", text.c_str());
    return 1;
}

// A stop asked for during the start-up is answered once the step under way has ended; a step
// that takes longer than this is abandoned with the process.
constexpr std::chrono::milliseconds startupGrace{300};

// SIGINT and SIGTERM once the application runs: read on the main queue, each a quit request.
class QuitSignals {
  public:
    QuitSignals(platform::MainQueue& main, std::function<void()> quit) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // Blocked since the start-up's watcher was made, in every thread.
        fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0) return;
        watch_ = main.watchReadable(fd_, [this, quit = std::move(quit)] {
            signalfd_siginfo info;
            bool any = false;
            while (read(fd_, &info, sizeof info) == sizeof info) any = true;
            if (any) quit();
        });
    }
    ~QuitSignals() {
        watch_.reset();
        if (fd_ >= 0) close(fd_);
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;
    bool ok() const { return watch_ != nullptr; }

  private:
    int fd_ = -1;
    std::unique_ptr<platform::DescriptorWatch> watch_;
};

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

int main(int argc, char** argv) {
    // Before any thread: what the network and encoder threads free after a flood of connections
    // is reused by the others instead of staying resident in pools of their own.
    platform::useOneMemoryPool();
    const std::vector<std::string> commandLine(argv, argv + argc);
    const std::vector<std::string> arguments(commandLine.begin() + 1, commandLine.end());
    // Before anything starts: no X server, no icon, no run log for a question or a typing slip.
    switch (const auto line = CommandLine::read(arguments); line.ask) {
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
    auto demoLine = commandLine;
    if (std::ranges::find(demoLine, "--ui-demo") == demoLine.end())
        if (auto at = std::ranges::find(demoLine, "--demo"); at != demoLine.end())
            *at = "--ui-demo";
    const auto demo = DemoMode::parse(demoLine);

    auto watched =
        StopSignals::watch(startupGrace, [] { std::fprintf(stderr, "duvela: stopped\n"); });
    if (!watched) return fail("the stop signals cannot be watched: " + watched.error());
    std::unique_ptr<StopSignals> stopSignals = std::move(*watched);
    const auto stopped = [] {
        std::fprintf(stderr, "duvela: stopped\n");
        return 0;
    };

    std::unique_ptr<platform::EmbeddedXServer> ownServer;
    std::optional<StopSignals::Cleanup> ownServerCleanup;
    std::string displayName;
    if (const char* named = std::getenv("DISPLAY"); !named || !*named) {
        auto started =
            platform::EmbeddedXServer::start({.kind = std::nullopt, .cancelled = [&stopSignals] {
                                                  return stopSignals->requested();
                                              }});
        if (stopSignals->requested()) return stopped();
        if (!started) return fail("no X display, and none could be started: " + started.error());
        ownServer = std::move(*started);
        ownServerCleanup.emplace(
            stopSignals->cleanUpOnAbandon([server = ownServer.get()] { server->stop(); }));
        displayName = ownServer->displayName();
        // The windows go to the same server.
        setenv("DISPLAY", displayName.c_str(), 1);
        std::fprintf(stderr, "duvela: started an X server on %s\n", displayName.c_str());
    }

    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::SettingsStore> settings;
    std::shared_ptr<platform::LinuxX11Display> x;
    std::shared_ptr<KeychainStore> keychain;
    // The program itself, for the run log's version, a relaunch and the checks on the copy it
    // runs from: its own folder, never one named relative to the working folder.
    std::error_code unreadable;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", unreadable);
    if (unreadable) program = std::filesystem::absolute(commandLine[0], unreadable);
    if (demo.scene) {
        // A demo touches nothing of the user's.
        settings = std::make_shared<platform::MemorySettingsStore>();
    } else {
        auto opened = platform::LinuxX11Display::open(displayName);
        if (stopSignals->requested()) return stopped();
        if (!opened)
            return fail("the X display cannot be used: " +
                        std::string(platform::LinuxX11Display::description(opened.error())));
        x = *opened;

#if !defined(__SANITIZE_ADDRESS__)
        // A fatal signal leaves a record for the crash notice and the support report. Builds with
        // the sanitizers keep their own handlers, whose reports say more.
        if (const auto paths = SupportPaths::fromProcessEnvironment())
            (void)CrashRecorder::install(paths->crashFolder());
#endif
        const char* home = std::getenv("HOME");
        platform::LinuxSystemFacts facts;
        logger = CopyChecks::makeRunLogger(
            RunLogger::defaultDirectory(), commandLine, home ? home : "",
            CopyChecks::buildInfo(program.parent_path()), SystemInfo::snapshot(facts));
        // A copy that was killed while a phone watched left its display on: it goes before
        // anything of this run is built, so the desktop is the user's own again.
        for (const auto& left : x->clearAbandonedDisplays())
            if (logger)
                logger->log("display_abandoned_removed",
                            {{"display", static_cast<std::int64_t>(left.id)},
                             {"name", LogText::clip(left.name, 64)}});

        // A settings file that cannot be used stops the start: read as "nothing paired", it
        // would lose the phones.
        auto settingsFile =
            platform::FileSettingsStore::open(platform::FileSettingsStore::defaultPath());
        if (stopSignals->requested()) return stopped();
        if (!settingsFile)
            return fail("the settings cannot be read: " + settingsFile.error().description());
        if (settingsFile->setAside) {
            std::fprintf(
                stderr, "duvela: the settings file could not be read (%s); it was moved to %s\n",
                settingsFile->setAside->reason.c_str(), settingsFile->setAside->movedTo.c_str());
            // The file that takes its place is this version's: the phones in the keyring are
            // kept and come back from there, never dropped by the migration of an older format
            // that an empty file would otherwise look like.
            (void)settingsFile->store->set(PairingRegistry::formatKey,
                                           PairingRegistry::currentFormat);
        }
        settings = settingsFile->store;

        // The keyring is not read here: the start never waits for it. Each listed phone's secret
        // is looked up when the phone comes, and the whole keyring is read away from the main
        // queue once the launch has begun (the pairing flow's reconcile).
        keychain = std::make_shared<KeychainStore>(
            std::string(applicationIdentifier) + std::string(KeychainStore::pairingServiceSuffix),
            KeychainStore::Accessibility::afterFirstUnlock);
    }

    QApplication application(argc, argv);
    // Qt's own handler of a lost server calls exit() from whichever thread met the loss, the
    // engine's included; the program's connections are marked lost instead.
    if (x) platform::LinuxX11Connection::keepLossQuiet();
    QApplication::setApplicationName("Duvela");
    QApplication::setQuitOnLastWindowClosed(false);
    ui::applyApplicationLook();
    if (stopSignals->requested()) return stopped();
    auto main = std::make_shared<platform::QtMainQueue>();

    std::optional<LinuxEngineServices> engineServices;
    if (x) {
        auto built = LinuxEngineServices::open(
            {.main = main,
             .x = x,
             .logger = logger,
             .keyboardPostToPid = StoredSettings::read(*settings).keyboardPostToPid});
        if (!built) return fail(built.error());
        std::fprintf(stderr, "duvela: encoding %s (%s)\n",
                     std::string(rawValue(built->codec.codec)).c_str(), built->codec.why.c_str());
        engineServices = std::move(*built);
    }
    if (stopSignals->requested()) return stopped();

    // The one coordinator of every quit; set once the delegate exists.
    std::shared_ptr<AppDelegate> delegate;
    const auto quit = [&delegate] {
        if (delegate) delegate->applicationShouldTerminate();
    };

    std::unique_ptr<AppAssembly> assembly;
    std::shared_ptr<platform::LinuxSingleInstance> instance;
    const auto makeInstance = [&] {
        if (demo.scene) return;
        instance = std::make_shared<platform::LinuxSingleInstance>(
            platform::LinuxSingleInstance::runtimeFolderFromEnvironment(),
            std::string(instanceName), *main,
            [&delegate, &assembly](platform::InstanceCommand command) {
                if (!delegate) return;
                if (command == platform::InstanceCommand::reopen)
                    delegate->applicationShouldHandleReopen(assembly && assembly->ownWindowShows());
                else if (command == platform::InstanceCommand::quitForSwitch)
                    delegate->applicationShouldTerminate();
            });
    };
    makeInstance();

    assembly = std::make_unique<AppAssembly>(AppAssembly::Config{
        .main = main,
        .settings = settings,
        .logger = logger,
        .keychain = keychain,
        .engineServices = std::move(engineServices),
        .arguments = arguments,
        .program = program,
        .demo = demo.scene,
        .demoScreenHeight = demo.screenHeight,
        .quit = quit,
        .shuttingDown =
            [&delegate] {
                return delegate && (delegate->terminating() ||
                                    delegate->model()->state().acceptGate.shuttingDown);
            },
        .releaseInstance = [&instance] { instance.reset(); },
        .reclaimInstance =
            [&] {
                makeInstance();
                if (instance) (void)instance->claim();
            },
        .opener = nullptr,
        .systemSettings = nullptr,
        .work = nullptr,
        // The desktop's own reduced-motion setting.
        .motion = nullptr,
    });
    const auto& model = assembly->model();

    // What the engine does, on standard error as the headless program said it.
    auto status = std::make_shared<ConsoleStatus>(47123);
    std::optional<MacAppModel::SubscriptionID> statusSubscription;
    if (!demo.scene)
        statusSubscription = model->subscribe([weak = std::weak_ptr(model), status] {
            auto m = weak.lock();
            if (!m) return;
            for (const auto& line :
                 status->update(m->state().phase.logName(), m->state().tcpPort, m->state().udpPort))
                std::fprintf(stderr, "duvela: %s\n", line.c_str());
        });

    QWidget announcerHost;
    ui::Announcer announcer(&announcerHost);
    model->announce = [](const std::string& text) {
        if (auto* a = ui::Announcer::current()) a->post(QString::fromStdString(text));
    };

    std::unique_ptr<DemoWindows> demoWindows;
    // The icon goes to the tray once this copy is the one that runs: a copy that hands over to
    // the running one never shows one of its own.
    std::unique_ptr<TrayIcon> tray;
    const auto showTray = [&] {
        if (demo.scene || tray) return;
        tray = std::make_unique<TrayIcon>(model, [&assembly] { return assembly->makePanel(); });
        if (!std::getenv(openPairingVariable)) return;
        tray->panelOpened = [&tray, &assembly] {
            if (auto* panel = tray->panel())
                panel->dispatcher().dispatch(
                    panel::PanelAction::of(panel::PanelAction::Kind::openPairing));
            if (const auto& pairing = assembly->pairing()) pairing->revealPairingQR();
        };
        // With no tray to click, the panel opens as a click would open it.
        if (!TrayIcon::available()) main->post([&tray] { tray->openPanel(); });
    };
    const bool teardownNeverEnds = std::getenv(teardownNeverEndsVariable) != nullptr;
    delegate = AppDelegate::make({
        .model = model,
        .instance = instance,
        .windows = assembly->windows(),
        .alerts = makeAlerts(),
        .watchdog = makeWatchdog(),
        .arguments = arguments,
        .bundlePath = program.parent_path(),
        .isMisplaced =
            [](const std::filesystem::path& folder) { return CopyChecks::isMisplacedCopy(folder); },
        .removalQuitAllowed =
            [&assembly] {
                const auto& removal = assembly->supportParts().removal;
                return removal && removal->quitAllowed();
            },
        .terminateNow = [] { QCoreApplication::quit(); },
        .teardownDone = teardownNeverEnds ? std::function<void()>([] {})
                                          : std::function<void()>([] { QCoreApplication::quit(); }),
        .activate = nullptr,
        .announce = model->announce,
        .willLaunch =
            [&showTray] {
                NewInstance::reportReady();
                showTray();
            },
        .showDemoWindows =
            [&] {
                demoWindows = std::make_unique<DemoWindows>(DemoWindows::Config{
                    .model = model,
                    .scene = *demo.scene,
                    .seconds = demo.seconds,
                    .windows = assembly->windows(),
                    .makePanel = [&]() -> std::unique_ptr<QWidget> {
                        return assembly->makePanel();
                    },
                    .quit = quit,
                });
                demoWindows->show();
            },
        // A later copy then waits for this one's end instead of handing over to it.
        .willTerminate =
            [&instance] {
                if (instance) instance->markQuitting();
            },
    });

    // From here the stop signals are quit requests on the main queue, like the tray's quit: the
    // launch comes first, and a signal the start-up's watcher took (before or while it ends) is
    // posted after it.
    main->post([&delegate] { delegate->didFinishLaunching(); });
    if (!demo.scene)
        main->post([&assembly, program] { startSupportParts(assembly->supportParts(), program); });
    stopSignals->running([main = std::weak_ptr(main), quit] {
        if (auto queue = main.lock()) queue->post(quit);
    });
    ownServerCleanup.reset();
    stopSignals.reset();
    auto quitSignals = std::make_unique<QuitSignals>(*main, quit);
    if (!quitSignals->ok()) return fail("the stop signals cannot be read");
    // The session's end asks to quit as the user would.
    QObject::connect(&application, &QGuiApplication::commitDataRequest,
                     [&quit](QSessionManager&) { quit(); });

    // Only an exit() from inside the loop is a lost display; the return below ends as it always
    // did.
    lossEndLogger = logger.get();
    static const bool lossEndRegistered = std::atexit(endAfterDisplayLoss) == 0;
    lossEndArmed = lossEndRegistered;
    application.exec();
    lossEndArmed = false;
    lossEndLogger = nullptr;

    quitSignals.reset();
    tray.reset();
    demoWindows.reset();
    if (statusSubscription) model->unsubscribe(*statusSubscription);
    delegate.reset();
    assembly.reset();
    instance.reset();
    main.reset();
    return 0;
}
