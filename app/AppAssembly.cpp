#include "app/AppAssembly.h"

#include <unistd.h>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QVBoxLayout>
#include <QWidget>

#include "Duvela/Demo/DemoMode.h"
#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Lifecycle/LocalAddresses.h"
#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Windows/DragTryWindow.h"
#include "Duvela/Windows/FirstConnectPanel.h"
#include "Duvela/Windows/InstallQR.h"
#include "Duvela/Windows/PairingStateViews.h"
#include "Duvela/Windows/QtShellWindows.h"
#include "Duvela/Windows/QtUiHooks.h"
#include "Duvela/Windows/ScreenDirectoryQt.h"
#include "DuvelaCommon/FreedMemoryReturn.h"
#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaUI/Widgets/Controls.h"
#include "DuvelaUI/Widgets/DuvelaShareLink.h"
#include "DuvelaUI/Widgets/Popover.h"
#include "Platform/Desktop/LinuxWindowFront.h"
#include "Platform/Motion/LinuxMotionPreference.h"
#include "Platform/NetworkPath/LinuxNetworkPathMonitor.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "app/DesktopEntry.h"
#include "app/HostVersion.h"
#include "app/ReportCopyDialog.h"
#include "app/SupportAssembly.h"

namespace duvela {

namespace {

// The shell's windows, with the demo scenes of the notice windows beside the ones they show.
class AppWindows final : public windows::QtShellWindows {
  public:
    using QtShellWindows::QtShellWindows;
    AppWindows(std::shared_ptr<MacAppModel> model, windows::WindowActions actions,
               std::function<std::unique_ptr<QWidget>()> makePanel)
        : QtShellWindows(model, std::move(actions), std::move(makePanel)), model_(model) {}

    std::unique_ptr<QWidget> demoContent(std::string_view scene) override {
        if (auto content = windows::firstConnectDemoContent(scene)) return content;
        if (auto content = windows::dragTryDemoContent(scene, model_.lock())) return content;
        return QtShellWindows::demoContent(scene);
    }

  private:
    std::weak_ptr<MacAppModel> model_;
};

}  // namespace

AppAssembly::AppAssembly(Config config) : config_(std::move(config)) {
    systemSettings_ = config_.systemSettings;
    if (!systemSettings_) systemSettings_ = desktopSettings();
    if (!config_.motion) {
        if (config_.demo)
            config_.motion = std::make_shared<platform::FixedMotionPreference>(false);
        else
            config_.motion = std::make_shared<platform::LinuxMotionPreference>();
    }
    model_ = MacAppModel::make(services(), config_.demo);
    PairingFlow::Services flowServices;
    flowServices.keychain = config_.demo ? nullptr : config_.keychain;
    flowServices.menuPanelVisible = [] {
        const QWidget* window = panel::menuPanelWindow();
        return window && window->isVisible() && !window->isMinimized();
    };
    // The panel counts for its own screen ("menu") only, and only while it shows the pairing.
    flowServices.windowVisible = [this] { return windows_ && windows_->pairingWindowVisible(); };
    pairing_ = PairingFlow::make(model_, std::move(flowServices));
    attachPairingFlow(*model_, pairing_, *pairingLink_);
    if (uiHooks_) uiHooks_->attachModel(model_);
    if (backends_) backends_->observe(model_);

    SupportContext support;
    support.model = model_;
    support.main = config_.main;
    support.settings = config_.settings;
    support.logger = config_.logger;
    support.demo = config_.demo.has_value();
    support.program = config_.program;
    support.quit = config_.quit;
    support.shuttingDown = config_.shuttingDown;
    support.arguments = config_.arguments;
    support.keychain = config_.keychain;
    support.opener = config_.opener;
    support.systemSettings = systemSettings_;
    support.work = config_.work;
    // A copy moved into the per-user install is started from there through the model's relaunch:
    // accepting stops first, the accept-after-relaunch mark is written, and a start that fails is
    // logged and shown, with this copy's claim taken back. The launcher's entry names the
    // installed program.
    support.relaunchFrom = [weak = std::weak_ptr(model_),
                            target = relaunchTarget_](const std::filesystem::path& installed) {
        auto m = weak.lock();
        if (!m || m->state().relaunching) return;
        if (const auto paths = SupportPaths::fromProcessEnvironment();
            paths && !writeDesktopEntry(*paths, installed) && m->logger())
            m->logger()->log("desktop_entry_failed");
        *target = installed;
        m->set(&ModelState::relaunching, true);
        m->set(&ModelState::relaunchFailed, false);
        m->relaunch();
    };
    addSupportParts(support_, support);
    // Sharing the site: a new mail with the link, or the link on the clipboard.
    if (auto opener = support_.opener)
        ui::DuvelaShareLink::setHandler([opener, handOff = HandOff::of(support_)](
                                            const ui::ShareItem& item, QWidget* from) {
            const QString link = item.link ? item.link->toString() : item.text;
            QMenu menu;
            menu.setObjectName("shareMenu");
            // Over the dark panel it wears the panel's look, not the desktop's light default.
            ui::applyMenuLook(&menu);
            QObject::connect(
                menu.addAction(QStringLiteral("メール")), &QAction::triggered, &menu, [&] {
                    handOff.run(
                        [opener, subject = item.subject.toStdString(),
                         body = (item.message + QStringLiteral("\n\n") + link).toStdString()] {
                            (void)opener->composeMail(subject, body);
                        });
                });
            QObject::connect(menu.addAction(QStringLiteral("リンクをコピー")), &QAction::triggered,
                             &menu, [&] { QGuiApplication::clipboard()->setText(link); });
            // At the button, as a menu opened from the keyboard must be: not wherever the
            // pointer happens to rest.
            menu.exec(from ? ui::menuPlaceAt(from, menu.sizeHint()) : QCursor::pos());
        });

    dispatcher_ = std::make_shared<panel::PanelDispatcher>(model_, makePanelEffects(parts()));
    windows::WindowActions actions;
    actions.pairing = windows::PairingOperations::of(pairing_);
    actions.dispatch = [weak = std::weak_ptr(dispatcher_)](const panel::PanelAction& action) {
        if (auto d = weak.lock()) d->dispatch(action);
    };
    actions.openSitePath = [opener = dispatcher_->effects().openURL,
                            languages = support_.preferredLanguages](const std::string& path) {
        if (!opener) return;
        if (auto address = panel::siteAddress(languages, path)) opener(*address);
    };
    actions.setLaunchAtLogin = dispatcher_->effects().setLaunchAtLogin;
    actions.preferredLanguages = support_.preferredLanguages;
    // The welcome's "Duvela を開き直す" relaunches as the panel's does: once, marked as running.
    actions.relaunch = dispatcher_->effects().relaunch;
    if (config_.demo) actions.demoScreenHeight = config_.demoScreenHeight;
    actions.reduceMotion = config_.motion->reducesMotion();
    windows_ = std::make_shared<AppWindows>(
        model_, std::move(actions), [this]() -> std::unique_ptr<QWidget> { return makePanel(); });
    // After a flood of connections the allocator keeps what the network threads freed.
    freedMemory_ = FreedMemoryReturn::start(config_.main, {});
}

AppAssembly::~AppAssembly() {
    freedMemory_.reset();
    ui::DuvelaShareLink::setHandler({});
    // Windows first, while the model and the flow they show still exist; then the flow, whose
    // posted work holds the model weakly.
    windows_.reset();
    dispatcher_.reset();
    pairing_.reset();
    model_.reset();
    uiHooks_.reset();
    backends_.reset();
    screens_.reset();
}

std::shared_ptr<ShellWindows> AppAssembly::windows() const {
    return windows_;
}

MacAppModel::Services AppAssembly::services() {
    MacAppModel::Services s;
    s.main = config_.main;
    s.settings = config_.settings;
    s.system = ModelSystem::linuxDefaults();
    s.arguments = config_.arguments;
    // The version shows in a demo too: it is this copy's own.
    const auto info = CopyChecks::buildInfo(config_.program.parent_path());
    s.shortVersion = info.version.value_or(HostVersion::shortVersion());
    s.buildNumber = info.build.value_or(HostVersion::build());
    shortVersion_ = s.shortVersion;
    buildNumber_ = s.buildNumber;
    if (config_.demo) return s;

    s.makeLogger = [logger = config_.logger] { return logger; };
    s.pairingKeychain = config_.keychain;
    if (config_.engineServices) s.makeEngine = config_.engineServices->maker();

    // Before the pairing services: they wrap the engine options with the flow's keys.
    s.engineOptions = [] { return EngineOptions{}; };
    pairingLink_ = fillPairingServices(s, config_.keychain);

    s.localAddresses = [main = config_.main] {
        platform::LinuxNetworkPathMonitor reader(*main);
        const auto path = reader.read();
        return path ? LocalAddresses::of(*path) : std::vector<LocalAddress>{};
    };
    s.makePathMonitor = [main = config_.main]() -> std::unique_ptr<platform::NetworkPathMonitor> {
        return std::make_unique<platform::LinuxNetworkPathMonitor>(*main);
    };

    // No page of the desktop's settings grants an X client the screen or XTest: a repeated
    // request looks again and opens nothing.
    // The firewall tool beside the program answers what this user may read of the firewall.
    s.readFirewall = [tool = config_.program.parent_path() / FirewallCheck::toolName](
                         const std::string& bundlePath, const FirewallTarget& target) {
        FirewallCheck::Tool run{tool};
        run.target = target;
        return FirewallCheck::current(bundlePath, run);
    };
    if (const auto paths = SupportPaths::fromProcessEnvironment())
        s.reportsFolder = paths->reportsFolder().string();
    if (config_.engineServices)
        if (auto displays = config_.engineServices->services.displays)
            s.virtualDisplaysOnline = [displays] {
                std::vector<std::uint32_t> own;
                for (const auto& d : DisplayProbe::allDisplays(*displays))
                    if (d.vendor == VirtualDisplayConfig::ownVendorID) own.push_back(d.id);
                return own;
            };

    const auto folder = config_.program.parent_path();
    s.bundlePath = folder.string();
    s.runsFromMisplacedCopy = [folder] { return CopyChecks::isMisplacedCopy(folder); };
    s.terminate = [quit = config_.quit] {
        if (quit) quit();
    };
    // This program, or the per-user install the move just filled; after a failed start the next
    // relaunch is this program's again.
    *relaunchTarget_ = config_.program;
    // The new copy takes the claim over from this one: a start in between finds one or the other,
    // never neither.
    s.openNewInstance = [main = config_.main, target = relaunchTarget_, program = config_.program,
                         arguments = config_.arguments, offer = config_.offerInstance,
                         keep = config_.keepInstance](NewInstance::Done done) {
        if (offer) offer();
        NewInstance::open(
            main, target->string(), arguments, NewInstance::readyLimit,
            [keep, done, target, program](bool opened, std::optional<std::string> error) {
                if (!opened) {
                    *target = program;
                    if (keep) keep();
                }
                done(opened, std::move(error));
            });
    };

    // The windows the engine's changes open, on the screens Qt and the display map know.
    if (auto connection = platform::LinuxX11Connection::open("")) {
        screens_ = std::make_unique<windows::QtScreenDirectory>(
            windows::QtScreenDirectory::displayMapOn(*connection));
        uiHooks_ = std::make_shared<windows::QtUiHooks>(
            std::shared_ptr<windows::ScreenDirectory>(screens_.get(), [](auto*) {}), config_.main);
        s.ui = uiHooks_;
    }
    // The desktop's facts: screen reading, input posting, Wi-Fi, low power, sleep.
    LinuxSystemDeps deps = config_.system;
    deps.main = config_.main;
    backends_ = addLinuxBackends(s, std::move(deps));
    return s;
}

AssemblyParts AppAssembly::parts() {
    AssemblyParts parts = support_;
    parts.model = model_;
    parts.pairing = pairing_;
    parts.shortVersion = shortVersion_;
    parts.buildNumber = buildNumber_;
    parts.quit = config_.quit;
    parts.shuttingDown = config_.shuttingDown;
    if (config_.demo) {
        parts.demoScreenHeight = config_.demoScreenHeight;
        DemoMode options;
        options.scene = config_.demo;
        parts.expandsSettings = options.expandsSettings();
    }
    parts.chooseReportCopy = [](const std::filesystem::path& zip,
                                std::function<void(const std::filesystem::path&)> chosen) {
        askForReportCopy(zip, std::move(chosen));
    };
    const auto languages = parts.preferredLanguages;
    parts.openInstallQR = [languages](QWidget* anchor) {
        auto* popover =
            new ui::Popover(new windows::InstallQRPopover(languages), ui::PopoverEdge::bottom);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        popover->showBeside(anchor);
    };
    parts.openPairingWindow = [this](QWidget* anchor) {
        if (windows_) windows_->openPairingWindow(anchor, false);
    };
    parts.pairingStateView = [this](panes::PairingQRState state) -> QWidget* {
        const auto ops = windows::PairingOperations::of(pairing_);
        switch (state) {
            case panes::PairingQRState::expired:
                return windows::pairingExpiredView(model_, ops, 13);
            case panes::PairingQRState::qrHidden:
                return windows::pairingQRHiddenView(model_, ops, 212, 13);
            case panes::PairingQRState::progress: {
                const auto& watch = model_->state().pairingWatch;
                if (!watch) return nullptr;
                return windows::pairingProgressView(
                    model_, ops, watch->progress, 13, 300, config_.motion->reducesMotion(),
                    [weak = std::weak_ptr(dispatcher_)](const panel::PanelAction& action) {
                        if (auto d = weak.lock()) d->dispatch(action);
                    });
            }
            default:
                return nullptr;
        }
    };
    parts.pairingCountdownView = [this]() -> QWidget* {
        return new windows::PairingQRCountdown(model_, windows::PairingOperations::of(pairing_));
    };
    parts.pairingBusyNotes = [this]() -> QWidget* {
        auto* notes = new QWidget;
        auto* column = new QVBoxLayout(notes);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        windows::addPairingBusyNotes(column, *model_, windows::PairingOperations::of(pairing_));
        if (column->count() > 0) return notes;
        delete notes;
        return nullptr;
    };
    parts.announceQRHidden = [this] {
        return std::shared_ptr<void>(
            std::make_shared<windows::PairingQRHiddenAnnouncement>(model_, true));
    };
    return parts;
}

std::unique_ptr<panel::MenuPanel> AppAssembly::makePanel() {
    auto madeParts = parts();
    auto panel = makeMenuPanel(madeParts);
    // Read at each opening: a change on the desktop shows the next time the panel opens.
    panel->setReduceMotion(config_.motion->reducesMotion());
    return panel;
}

namespace {

bool isOpen(const QWidget* window) {
    return window && window->isVisible() && !window->isMinimized();
}

}  // namespace

bool AppAssembly::ownWindowShows() const {
    if (windows_ && (isOpen(windows_->welcomeWindow()) || isOpen(windows_->reopenWindow()) ||
                     isOpen(windows_->pairingWindow())))
        return true;
    if (isOpen(panel::menuPanelWindow())) return true;
    return support_.updateWindow && isOpen(support_.updateWindow());
}

void AppAssembly::bringOwnWindowsForward() {
    std::vector<QWidget*> open;
    if (windows_)
        for (QWidget* window : {static_cast<QWidget*>(windows_->welcomeWindow()),
                                static_cast<QWidget*>(windows_->reopenWindow())})
            if (isOpen(window)) open.push_back(window);
    if (support_.updateWindow && isOpen(support_.updateWindow()))
        open.push_back(support_.updateWindow());
    // Usually opened from the welcome, beside it: it stays in front of it.
    if (windows_ && isOpen(windows_->pairingWindow())) open.push_back(windows_->pairingWindow());
    if (open.empty()) return;
    // The tray's panel is a popup: left open, it would keep the keys and the first click from
    // the window that comes forward.
    if (QWidget* panel = panel::menuPanelWindow();
        panel && panel->isVisible() && panel->windowType() == Qt::Popup)
        panel->close();
    if (!windowFront_)
        if (auto opened = platform::LinuxWindowFront::open(""); opened)
            windowFront_ = std::move(*opened);
    for (QWidget* window : open) {
        window->raise();
        window->activateWindow();
        if (windowFront_) windowFront_->bringForward(window->winId());
    }
}

}  // namespace duvela
