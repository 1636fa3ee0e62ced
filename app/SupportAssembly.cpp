#include "app/SupportAssembly.h"

#include <gnu/libc-version.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Model/Policies/UpdatePolicies.h"
#include "Duvela/Panel/Core/Notices.h"
#include "Duvela/Shell/AppDelegate.h"
#include "Duvela/Support/FeedUpdateDriver.h"
#include "Duvela/Support/ReportSummary.h"
#include "Duvela/Support/ReportSummaryFacts.h"
#include "Duvela/Windows/UpdateWindow.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaUI/Core/DuvelaShare.h"
#include "DuvelaUI/Core/Localized.h"
#include "Platform/Bundle/BundleSignature.h"
#include "Platform/LoginItem/LinuxLoginItem.h"
#include "Platform/LoginItem/MemoryLoginItem.h"
#include "Platform/Opener/LinuxOpener.h"
#include "Platform/Opener/LinuxSystemSettings.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/System/LinuxSystemFacts.h"
#include "Platform/Trash/LinuxTrash.h"
#include "Platform/Update/UpdateFetcher.h"
#include "Platform/Volumes/VolumeEjector.h"
#include "Platform/Volumes/VolumeReader.h"
#include "app/DesktopEntry.h"
#include "app/HostVersion.h"
#include "app/QtAlertPresenter.h"

namespace duvela {

namespace fs = std::filesystem;

namespace {

// The autostart entry's name: the model reads the login item's state from the same entry.
constexpr std::string_view loginItemId = "duvela";
constexpr std::string_view loginItemName = "Duvela";

// The desktop opener together with the process runner it starts its tools with.
class DesktopOpener final : public platform::Opener {
  public:
    std::expected<void, platform::OpenerError> openURL(const std::string& url) override {
        return opener_.openURL(url);
    }
    std::expected<void, platform::OpenerError> revealFile(const fs::path& file) override {
        return opener_.revealFile(file);
    }
    std::expected<void, platform::OpenerError> mailWithAttachment(
        const platform::MailRequest& mail) override {
        return opener_.mailWithAttachment(mail);
    }
    std::expected<void, platform::OpenerError> openFile(const fs::path& file) override {
        return opener_.openFile(file);
    }
    std::expected<void, platform::OpenerError> composeMail(const std::string& subject,
                                                           const std::string& body) override {
        return opener_.composeMail(subject, body);
    }

  private:
    platform::LinuxProcessRunner runner_;
    platform::LinuxOpener opener_{runner_};
};

// The desktop's settings programs together with the process runner that starts them.
class DesktopSettings final : public platform::SystemSettings {
  public:
    bool offers(platform::SettingsTopic topic) const override { return settings_.offers(topic); }
    std::expected<void, platform::OpenerError> open(platform::SettingsTopic topic) override {
        return settings_.open(topic);
    }

  private:
    platform::LinuxProcessRunner runner_;
    platform::LinuxSystemSettings settings_ =
        platform::LinuxSystemSettings::fromEnvironment(runner_);
};

// Runs the alert from a task of its own (never inside the flow's call) and answers the chosen
// button; closing the alert answers the last button, the one that goes no further.
void askLater(const std::shared_ptr<platform::MainQueue>& main, ShellAlert alert,
              std::function<void(std::size_t)> reply) {
    main->post([alert = std::move(alert), reply = std::move(reply)] {
        const auto chosen = QtAlertPresenter().run(alert);
        const std::size_t last = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
        if (reply) reply(chosen.value_or(last));
    });
}

bool verifiedCopy(const fs::path& folder) {
    return platform::BundleSignature::compiledIn().hasSameSigner(folder);
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const auto left = fs::weakly_canonical(a, error);
    if (error) return false;
    const auto right = fs::weakly_canonical(b, error);
    return !error && left == right;
}

std::string appVersionText(const fs::path& copy) {
    const auto info = CopyChecks::buildInfo(copy);
    return info.version.value_or(HostVersion::shortVersion()) + " (" +
           info.build.value_or(HostVersion::build()) + ")";
}

}  // namespace

std::shared_ptr<platform::Opener> desktopOpener() {
    return std::make_shared<DesktopOpener>();
}

std::shared_ptr<platform::SystemSettings> desktopSettings() {
    return std::make_shared<DesktopSettings>();
}

void addSupportParts(AssemblyParts& parts, const SupportContext& context) {
    const auto model = context.model;
    if (!model || !context.main) return;
    std::weak_ptr<MacAppModel> weak = model;
    const auto main = context.main;
    const bool demo = context.demo || model->isDemo();
    const fs::path copy = context.program.parent_path();
    const std::string runningVersion =
        CopyChecks::buildInfo(copy).version.value_or(HostVersion::shortVersion());

    if (!parts.model) parts.model = model;
    // The texts' language, not the desktop's: the site and a failure's detail go with the texts.
    parts.preferredLanguages = applicationLanguages();
    // Built beside the program; a copy without it has no licences control.
    std::error_code noLicenses;
    if (const auto licenses = copy / licensesFileName; fs::is_regular_file(licenses, noLicenses))
        parts.licensesFile = licenses;
    parts.paths = SupportPaths::fromProcessEnvironment();
    parts.opener = context.opener ? context.opener : desktopOpener();
    parts.systemSettings = context.systemSettings ? context.systemSettings : desktopSettings();
    if (demo) {
        parts.loginItem = std::make_shared<platform::MemoryLoginItem>();
    } else {
        std::optional<fs::path> configHome;
        if (parts.paths) configHome = parts.paths->configHome;
        parts.loginItem = std::make_shared<platform::LinuxLoginItem>(
            configHome, std::string(loginItemId), context.program, std::string(loginItemName));
    }
    std::shared_ptr<platform::Queue> work = context.work;
    if (!work) work = platform::AsioSerialQueue::create("support");
    // A thread of their own: a file manager that hangs holds up neither the panel nor a report.
    parts.handOffs = context.work ? context.work : platform::AsioSerialQueue::create("desktop");
    const auto handOff = HandOff::of(parts);
    const std::shared_ptr<RunLogger> logger = demo ? nullptr : context.logger;
    const auto shuttingDown = context.shuttingDown;
    const auto closing = [weak, shuttingDown] {
        auto m = weak.lock();
        if (!m) return true;
        return m->state().removingDuvela || m->state().acceptGate.shuttingDown ||
               (shuttingDown && shuttingDown());
    };

    // The problem mark goes to the phone through the engine of the moment.
    ProblemMark::Services mark;
    mark.main = main;
    mark.logger = logger;
    mark.phaseName = [weak] {
        auto m = weak.lock();
        return m ? std::string(phaseLogName(m->state().phase.kind())) : std::string();
    };
    mark.sendToPhone = [weak](const std::string& code, std::function<void(bool)> sent) {
        auto m = weak.lock();
        auto engine = m ? m->engine() : nullptr;
        if (!engine) {
            sent(false);
            return;
        }
        engine->markProblem(code, std::move(sent));
    };
    mark.announce = [weak](const std::string& text) {
        if (auto m = weak.lock(); m && m->announce) m->announce(text);
    };
    mark.setShown = [weak](std::optional<std::string> code) {
        if (auto m = weak.lock()) m->set(&ModelState::problemMarkShown, std::move(code));
    };
    mark.setSentToPhone = [weak](bool sent) {
        if (auto m = weak.lock()) m->set(&ModelState::problemMarkSentToPhone, sent);
    };
    parts.problemMark = ProblemMark::make(std::move(mark));

    // The updater: a build that names an update feed and holds the key its releases are signed
    // with reads that feed; any other build (a package updates through its package manager, a
    // developer's build has no key) has no driver, and the front end says it cannot check.
    auto& updater = model->updater();
    updater.setLog([logger](std::string_view event, LogFields fields) {
        if (logger) logger->log(event, std::move(fields));
    });
    updater.setRelaunchWouldInterrupt([weak] {
        auto m = weak.lock();
        return m && (m->state().phase.is(PhaseKind::streaming) ||
                     m->state().phase.is(PhaseKind::preparing));
    });
    UpdateFrontEnd::Services update;
    update.main = main;
    update.driver = context.updateDriver;
    update.runningVersion = runningVersion;
    update.copyVerified = verifiedCopy;
    update.nowS = [main] { return static_cast<double>(main->nowNs()) / 1e9; };
    const auto feed = CopyChecks::buildInfo(copy).updateFeed;
    const auto signature = platform::BundleSignature::compiledIn();
    if (!update.driver && !demo && feed && signature.hasSigner() && parts.paths) {
        FeedUpdateDriver::Services driver;
        driver.main = main;
        driver.work = context.work ? context.work : platform::AsioSerialQueue::create("update");
        std::optional<fs::path> authorities;
        // The standard variable of OpenSSL's clients names other certificate authorities.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) authorities = file;
        driver.fetcher = std::make_shared<platform::LinuxUpdateFetcher>(authorities);
        driver.feedURL = *feed;
        driver.signature = signature;
        driver.runningVersion = runningVersion;
        driver.systemVersion = gnu_get_libc_version();
        driver.installFolder = parts.paths->installFolder();
        driver.programName = context.program.filename();
        driver.trash = std::make_shared<platform::LinuxTrash>(parts.paths->dataHome);
        driver.settings = context.settings;
        auto updateWindows = std::make_shared<windows::QtUpdateWindows>();
        parts.updateWindow = [weak = std::weak_ptr(updateWindows)]() -> QWidget* {
            const auto windows = weak.lock();
            return windows ? windows->window() : nullptr;
        };
        driver.windows = updateWindows;
        driver.logger = logger;
        driver.relaunch = context.relaunchFrom;
        driver.openURL = [opener = parts.opener, handOff](const std::string& url) {
            if (opener && url.starts_with("https://"))
                handOff.run([opener, url] { (void)opener->openURL(url); });
        };
        update.driver = FeedUpdateDriver::make(std::move(driver));
    }
    parts.updates = UpdateFrontEnd::make(updater, std::move(update));
    if (!AppDelegate::quitAfterSeconds(context.arguments)) parts.updates->start();

    if (!parts.paths) {
        if (logger) logger->log("support_paths_missing");
        return;
    }
    const SupportPaths paths = *parts.paths;
    const auto opener = parts.opener;
    const std::string site = DuvelaShare::siteURL(parts.preferredLanguages);

    // The report: the summary is read from the model on the main queue when one is asked for.
    auto systemFacts = std::make_shared<platform::LinuxSystemFacts>();
    auto reportSlot = std::make_shared<std::weak_ptr<SupportReportFlow>>();
    const std::string appVersion = appVersionText(copy);
    SupportReportFlow::Services report;
    report.main = main;
    report.demo = demo;
    report.work = work;
    report.logger = logger;
    report.paths = paths;
    report.opener = opener;
    report.now = [weak] {
        auto m = weak.lock();
        return m ? m->now() : std::chrono::system_clock::now();
    };
    report.closing = closing;
    report.reportState = [weak] {
        auto m = weak.lock();
        return m ? m->state().reportState : ReportState{};
    };
    report.setReportState = [weak](ReportState state) {
        if (auto m = weak.lock()) m->set(&ModelState::reportState, std::move(state));
    };
    report.setReportCopy = [weak](ReportCopyState state) {
        if (auto m = weak.lock()) m->set(&ModelState::reportCopy, std::move(state));
    };
    report.summaryTemplate = [weak, systemFacts, reportSlot, appVersion] {
        auto m = weak.lock();
        if (!m) return std::string();
        // The connection line says what the Wi-Fi is now, not what it was at the last look.
        m->refreshWiFiState();
        // The list names the newest records even where the zip's budget leaves some out.
        std::vector<SupportReport::Candidate> crashes;
        if (auto flow = reportSlot->lock()) crashes = flow->crashReportCandidates();
        return ReportSummary::reportSummaryText(*m, *systemFacts, appVersion, std::move(crashes));
    };
    report.currentFps = [weak]() -> std::optional<std::int64_t> {
        auto m = weak.lock();
        if (!m || !UpdateRelaunchPolicy::wouldInterrupt(m->state().phase.kind()))
            return std::nullopt;
        return m->state().live.outputFps;
    };
    report.supportAddress = DuvelaShare::supportAddress();
    if (!demo) report.settings = context.settings;
    report.setCrashNotice = [weak](std::optional<std::chrono::system_clock::time_point> when) {
        if (auto m = weak.lock()) m->set(&ModelState::crashNotice, when);
    };
    report.appVersion = appVersion;
    report.osVersion =
        ReportSummary::systemText(systemFacts->distribution(), systemFacts->osVersion());
    parts.report = SupportReportFlow::make(std::move(report));
    *reportSlot = parts.report;
    std::weak_ptr<SupportReportFlow> weakReport = parts.report;

    // The removal. A demo opens no secret store and its removal never starts.
    std::shared_ptr<PairingSecretStore> keychain;
    if (!demo)
        keychain =
            context.keychain
                ? context.keychain
                : std::make_shared<KeychainStore>(
                      context.applicationId + std::string(KeychainStore::pairingServiceSuffix),
                      KeychainStore::Accessibility::afterFirstUnlock);
    auto trash = std::make_shared<platform::LinuxTrash>(paths.dataHome);
    SelfRemoval::Services removal;
    removal.main = main;
    removal.logger = logger;
    removal.paths = paths;
    if (!demo) {
        removal.trash = trash;
        removal.loginItem = parts.loginItem;
        removal.keychain = keychain;
    }
    removal.installVerified = verifiedCopy;
    removal.runsFromUserInstall = sameFolder(copy, paths.installFolder());
    removal.facts = [weak] {
        auto m = weak.lock();
        if (!m) return SelfRemoval::Facts{true, false, 0};
        return SelfRemoval::Facts{m->isDemo(), m->state().accepting,
                                  static_cast<std::int64_t>(m->state().devices.size())};
    };
    removal.reportRunning = [weakReport] {
        auto flow = weakReport.lock();
        return flow && flow->running();
    };
    removal.stopPairingServer = [pairing = std::weak_ptr<PairingFlow>(parts.pairing)] {
        if (auto flow = pairing.lock()) flow->stopPairingServer();
    };
    removal.stopAccepting = [weak](std::function<void()> done) {
        auto m = weak.lock();
        if (!m) {
            done();
            return;
        }
        // Not as a quit: the removal writes its own lines after the stop and closes the run log
        // itself once they are written.
        m->stopAccepting(false, "macRemoved", std::move(done));
    };
    removal.setRemoving = [weak](bool value) {
        if (auto m = weak.lock()) m->set(&ModelState::removingDuvela, value);
    };
    removal.setWaitingForReport = [weak](bool value) {
        if (auto m = weak.lock()) m->set(&ModelState::removalWaitingForReport, value);
    };
    removal.showAlert = [main](const SelfRemoval::Alert& alert,
                               std::function<void(std::size_t)> reply) {
        askLater(main, shellAlert(alert), std::move(reply));
    };
    if (parts.systemSettings->offers(platform::SettingsTopic::firewall))
        removal.openSystemSettings = [settings = parts.systemSettings] {
            (void)settings->open(platform::SettingsTopic::firewall);
        };
    removal.openURL = [opener, handOff](const std::string& url) {
        handOff.run([opener, url] { (void)opener->openURL(url); });
    };
    removal.siteURL = site;
    removal.terminate = context.quit;
    parts.removal = SelfRemoval::make(std::move(removal));

    // The move into the per-user install.
    MoveToApplications::Services move;
    move.main = main;
    move.work = work;
    move.logger = logger;
    move.source = copy;
    move.destination = paths.installFolder();
    move.trash = trash;
    move.files = CopyChecks::runtimeFiles(context.program.filename().string());
    // A signed build installs only its signer's copies; a build without a signer (a developer's)
    // can only check that the copy holds this copy's own files, byte for byte.
    move.signedBuild = platform::BundleSignature::compiledIn().hasSigner();
    if (move.signedBuild)
        move.verified = verifiedCopy;
    else
        move.verified = [copy, files = move.files](const fs::path& folder) {
            return holdsSameFiles(folder, copy, files);
        };
    move.ask = [main](const MoveToApplications::Question& question,
                      std::function<void(std::size_t)> reply) {
        askLater(main,
                 ShellAlert{.message = question.message,
                            .informative = question.informative,
                            .buttons = question.buttons,
                            .style = ShellAlert::Style::warning,
                            .defaultButton = 0,
                            .cancelButton = question.buttons.size() - 1},
                 std::move(reply));
    };
    move.blocked = [weak] {
        auto m = weak.lock();
        return !m || m->isDemo() || m->state().relaunching;
    };
    move.setMoving = [weak](bool value) {
        if (auto m = weak.lock()) m->set(&ModelState::movingToApplications, value);
    };
    // The banner keeps what happened; the person hears it at once, the panel may well be closed.
    move.markFailed = [weak, main](const MoveFailureNote& note) {
        auto m = weak.lock();
        if (!m) return;
        m->set(&ModelState::moveToApplicationsFailure, std::optional(note));
        m->set(&ModelState::moveToApplicationsFailed, true);
        const auto told = panel::moveFailureAlert(note);
        askLater(main,
                 ShellAlert{.message = told.message,
                            .informative = told.informative,
                            .buttons = {"OK"},
                            .style = ShellAlert::Style::warning,
                            .defaultButton = 0,
                            .cancelButton = 0},
                 nullptr);
    };
    move.storeMovedAt = [weak] {
        auto m = weak.lock();
        if (!m || m->isDemo()) return;
        if (auto store = m->settings().store())
            (void)store->set("movedToApplicationsAt",
                             std::chrono::duration<double>(m->now().time_since_epoch()).count());
    };
    move.relaunch = [relaunchFrom = context.relaunchFrom,
                     name = context.program.filename()](const fs::path& installed) {
        if (relaunchFrom) relaunchFrom(installed / name);
    };
    parts.mover = MoveToApplications::make(std::move(move));

    // The installer volume is looked for in a normal run only: ejecting is for real volumes.
    if (!demo) {
        InstallerVolumeFlow::Services volume;
        volume.main = main;
        volume.work = work;
        volume.logger = logger;
        volume.reader = std::make_shared<platform::LinuxVolumeReader>();
        volume.ejector = std::make_shared<platform::LinuxUdisksEjector>();
        volume.bundlePath = copy.string();
        volume.sameSigner = [](const std::string& path) { return verifiedCopy(path); };
        volume.installerVolume = [weak]() -> std::optional<InstallerVolumeFlow::Candidate> {
            auto m = weak.lock();
            return m ? m->state().installerVolume : std::nullopt;
        };
        volume.setInstallerVolume = [weak](std::optional<InstallerVolumeFlow::Candidate> found) {
            if (auto m = weak.lock()) m->set(&ModelState::installerVolume, std::move(found));
        };
        volume.setEjectError = [weak](std::optional<std::string> error) {
            if (auto m = weak.lock()) m->set(&ModelState::installerEjectError, std::move(error));
        };
        parts.installerVolume = InstallerVolumeFlow::make(std::move(volume));
    }
}

void startSupportParts(const AssemblyParts& parts, const fs::path& program) {
    if (!parts.model || parts.model->isDemo()) return;
    // A move or an update cut off half-way (the process ended mid-copy) left its staged copy beside
    // the install; no move of this run has started yet.
    if (parts.mover) parts.mover->clearUnfinishedSwaps();
    // A copy put into the install by hand, or moved or updated there, is the one the launcher and
    // the next login start: an entry that names a copy since sent to the trash would start that.
    if (parts.paths && !program.empty() &&
        sameFolder(program.parent_path(), parts.paths->installFolder())) {
        const auto& logger = parts.model->logger();
        if (!keepDesktopEntry(*parts.paths, program) && logger) logger->log("desktop_entry_failed");
        if (parts.loginItem && parts.loginItem->status() == platform::LoginItemStatus::enabled)
            if (const auto renamed = parts.loginItem->enable(); !renamed && logger)
                logger->log("login_item_error", {{"error", renamed.error().description()}});
    }
    if (parts.report) parts.report->checkForNewCrashReports();
    // A misplaced copy is itself what needs moving: the image it may run from is not offered.
    if (parts.installerVolume && !parts.model->state().runningFromMisplacedCopy)
        parts.installerVolume->findInstallerVolume();
}

}  // namespace duvela
