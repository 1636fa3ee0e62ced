/*
 * Turns one `AssemblyParts` into a menu panel: `makeMenuPanel` builds the panel with its effects,
 * then a set of pane actions that the registered factories hand to their widgets. Effects and
 * actions are function slots, and a missing part mostly leaves its slots empty. The functions in
 * the slots hold the model and the pairing flow weakly and lock them at each call, so a late click
 * finds them gone and does nothing. Two helpers shape the slots that reach outside the panel:
 * `leavingPanel` closes the popup first, and `HandOff` moves a slow call to another queue and
 * brings its answer back to the main queue.
 */
#include "Duvela/Assembly/PanelAssembly.h"

#include <QWidget>

#include "Duvela/Panel/Core/PanelDispatcher.h"
#include "Duvela/Panes/Core/DevicesModel.h"
#include "DuvelaUI/Core/DuvelaShare.h"
#include "DuvelaUI/Core/Localized.h"

namespace duvela {

using panel::MenuPanel;
using panel::Pane;

namespace {

// The topic comes as text and is looked up at each call; a name that matches no topic opens
// nothing. Without settings programs the result is an empty function, and `leavingPanel` keeps it
// empty.
std::function<void(const std::string&)> settingsOpener(
    const std::shared_ptr<platform::SystemSettings>& settings) {
    if (!settings) return {};
    return [settings](const std::string& topic) {
        if (const auto named = platform::settingsTopicNamed(topic)) (void)settings->open(*named);
    };
}

// `offers` is asked once, while the function is built, and a topic that is not offered gives an
// empty function. The effect `offersSystemSettings` asks anew at each call instead.
std::function<void()> topicOpener(const std::shared_ptr<platform::SystemSettings>& settings,
                                  platform::SettingsTopic topic) {
    if (!settings || !settings->offers(topic)) return {};
    return [settings, topic] { (void)settings->open(topic); };
}

// The tray's panel is a popup: while it is open it keeps the keyboard and the pointer, so a
// window that comes forward would get neither the keys nor the first click, which only closes
// the panel. Whatever the panel opens or brings forward (a program of the desktop, a dialog, a
// window of ours) closes it first. The panel inside the reopen window is no popup and stays.
void closePanelPopup() {
    QWidget* window = panel::menuPanelWindow();
    if (window && window->isVisible() && window->windowType() == Qt::Popup) window->close();
}

// For plain lambdas. The closure made here is never empty, so a `std::function` must not end up in
// this overload: an empty one would look like a working hand-off and throw when called. The
// overload below is the more specialized template, so the compiler picks it for every
// `std::function` argument.
template <class Open>
auto leavingPanel(Open open) {
    return [open = std::move(open)](auto&&... args) {
        closePanelPopup();
        open(std::forward<decltype(args)>(args)...);
    };
}

// An empty hand-off stays empty: a control without one is not shown.
template <class... Args>
std::function<void(Args...)> leavingPanel(std::function<void(Args...)> open) {
    if (!open) return {};
    return [open = std::move(open)](Args... args) {
        closePanelPopup();
        open(args...);
    };
}

}  // namespace

// Without a model there is no main queue to answer on, and without a hand-off queue nothing can be
// moved away; both `run` methods cope with these null members.
HandOff HandOff::of(const AssemblyParts& parts) {
    return {parts.handOffs, parts.model ? parts.model->mainQueue() : nullptr};
}

// Without a queue `ask` has already finished when this returns; with one it may not even have
// started, so callers must not rely on its effects right after the call.
void HandOff::run(std::function<void()> ask) const {
    if (!queue) return ask();
    queue->post(std::move(ask));
}

// Both queues are needed here: if either is null, `ask` and then `answer` run at once on the
// caller's thread. The one-argument form needs only `queue`.
void HandOff::run(std::function<bool()> ask, std::function<void(bool)> answer) const {
    if (!queue || !main) return answer(ask());
    // `main = main` copies the pointer into the job, so the job does not depend on this `HandOff`,
    // which may be gone by the time it runs.
    queue->post([ask = std::move(ask), answer = std::move(answer), main = main] {
        const bool result = ask();
        // The answer goes back through the main queue because the callers' answers change the
        // model's state.
        main->post([answer, result] { answer(result); });
    });
}

// Each part falls back on its own: with a version of 1.4 and no build number the text is "バージョン
// 1.4 (-)".
std::string versionText(const std::optional<std::string>& shortVersion,
                        const std::optional<std::string>& buildNumber) {
    return "バージョン " + shortVersion.value_or("-") + " (" + buildNumber.value_or("-") + ")";
}

QImage moduleImage(const PairingQRImage& code) {
    QImage image(code.modules, code.modules, QImage::Format_Grayscale8);
    // `isDark` takes pixel positions of the scaled code, so each module is sampled at its top left
    // pixel: with a scale of 4, module (2, 3) is read at pixel (8, 12). Rows are written through
    // `scanLine` because QImage pads each row to a multiple of 4 bytes: 25 modules take 28 bytes,
    // and one running index would slant the picture.
    for (int y = 0; y < code.modules; ++y)
        for (int x = 0; x < code.modules; ++x)
            image.scanLine(y)[x] = code.isDark(x * code.scale, y * code.scale) ? 0 : 255;
    return image;
}

// Empty when the address cannot be made into a code, so the caller has to be ready to show no
// picture.
std::optional<QImage> shareSiteQRImage(const std::string& siteURL) {
    const auto code = PairingQRImage::make(siteURL, 180);
    if (!code) return std::nullopt;
    return moduleImage(*code);
}

// No folder to name. Made out of line: inlined, the empty value trips GCC 12's
// maybe-uninitialized analysis of the path inside it.
[[gnu::noinline]] static std::optional<std::filesystem::path> noFolder() {
    return std::nullopt;
}

panel::PanelEffects makePanelEffects(const AssemblyParts& parts) {
    panel::PanelEffects e;
    // Weak, so that a panel effect kept somewhere does not keep the model alive. The subsystems
    // (opener, updates, report and so on) are held strongly by the functions that use them.
    std::weak_ptr<MacAppModel> weak = parts.model;
    const auto handOff = HandOff::of(parts);
    e.preferredLanguages = parts.preferredLanguages;
    if (auto opener = parts.opener)
        e.openURL = leavingPanel([opener, handOff](const std::string& url) {
            handOff.run([opener, url] { (void)opener->openURL(url); });
        });
    e.openSystemSettings = leavingPanel(settingsOpener(parts.systemSettings));
    if (auto settings = parts.systemSettings)
        e.offersSystemSettings = [settings](const std::string& topic) {
            // A topic name that is not known counts as not offered.
            const auto named = platform::settingsTopicNamed(topic);
            return named && settings->offers(*named);
        };
    if (parts.opener && parts.paths)
        e.openApplicationsFolder = leavingPanel(
            [opener = parts.opener, handOff, folder = parts.paths->applicationsFolder()] {
                // The folder may not exist yet, and a folder that is already there is no error.
                // The `error_code` form does not throw, and the opener is asked whatever the
                // outcome was. Only the opening is handed off; the folder is made on the caller's
                // thread.
                std::error_code error;
                std::filesystem::create_directories(folder, error);
                handOff.run([opener, folder] { (void)opener->openFile(folder); });
            });
    e.quit = parts.quit;
    e.activate = parts.activate;
    // A model that is gone counts as shutting down. Otherwise the model's own gate or the shell's
    // answer is enough, and the shell is asked only when the gate is open.
    e.shuttingDown = [weak, shell = parts.shuttingDown] {
        auto m = weak.lock();
        return !m || m->state().acceptGate.shuttingDown || (shell && shell());
    };
    if (auto updates = parts.updates) {
        e.checkForUpdates = leavingPanel([updates] { updates->checkNow(); });
        e.relaunch = [weak, updates] {
            auto m = weak.lock();
            if (!m) return;
            const auto& s = m->state();
            // The three flags are read at the click and passed by value. The callback locks the
            // model anew, since it holds it only weakly and the model may be gone when it is
            // called.
            updates->installPostponedOrRelaunch(s.relaunching, s.acceptGate.shuttingDown,
                                                s.removingDuvela, [weak] {
                                                    auto m = weak.lock();
                                                    if (!m) return;
                                                    // `relaunching` is set before `relaunch` runs, so
                                                    // the state already shows the attempt, and the
                                                    // failure of an earlier attempt is cleared with it.
                                                    m->set(&ModelState::relaunching, true);
                                                    m->set(&ModelState::relaunchFailed, false);
                                                    m->relaunch();
                                                });
        };
    } else {
        e.relaunch = [weak] {
            auto m = weak.lock();
            // While a relaunch is under way a second click does nothing. With an update source the
            // same flag is passed to `installPostponedOrRelaunch` instead.
            if (!m || m->state().relaunching) return;
            m->set(&ModelState::relaunching, true);
            m->set(&ModelState::relaunchFailed, false);
            m->relaunch();
        };
    }
    e.checkScreenCaptureAccess = [weak] {
        if (auto m = weak.lock()) m->checkScreenCaptureAccess();
    };
    e.checkFirewall = [weak](bool force) {
        if (auto m = weak.lock()) m->checkFirewall(force);
    };
    e.allowScreenCapture = [weak] {
        if (auto m = weak.lock()) m->promptScreenCapture();
    };
    e.requestPointerAccess = [weak] {
        if (auto m = weak.lock()) m->requestPointerAccess();
    };
    e.dismissPointerNotice = [weak] {
        if (auto m = weak.lock()) m->dismissPointerNotice();
    };
    if (auto mark = parts.problemMark) e.markProblemTime = [mark] { mark->markProblem(); };
    if (auto volume = parts.installerVolume)
        e.ejectInstallerVolume = [volume] { volume->ejectInstallerVolume(); };
    else if (parts.model && parts.model->isDemo())
        // A demo shows the card as a person meets it; its button touches no volume.
        e.ejectInstallerVolume = [] {};
    if (auto mover = parts.mover)
        e.moveToApplications = leavingPanel([mover] { mover->moveToApplications(); });
    if (auto item = parts.loginItem) {
        e.setLaunchAtLogin = [weak, item](bool on) {
            auto m = weak.lock();
            // A demo must not change the person's real login items.
            if (!m || m->isDemo()) return;
            const auto outcome =
                setLaunchAtLogin(*item, on, m->state().runningFromMisplacedCopy, m->logger().get());
            // When nothing changed, the error text and the shown status both stay as they are.
            if (!outcome.changed) return;
            // The failure stays under the switch until a change succeeds.
            m->set(&ModelState::loginItemError, outcome.errorText);
            m->refreshLoginItemStatus();
        };
    }
    if (auto report = parts.report)
        e.dismissCrashNotice = [report] { report->dismissCrashNotice(); };
    e.forgetUpdatedVersion = [weak] {
        auto m = weak.lock();
        // A demo leaves the stored settings alone.
        if (!m || m->isDemo()) return;
        if (auto store = m->settings().store()) (void)store->remove("updatedToVersion");
    };
    if (auto removal = parts.removal) e.cancelRemovalWait = [removal] { removal->cancelWait(); };
    return e;
}

panes::PaneActions makePaneActions(const AssemblyParts& parts) {
    panes::PaneActions a;
    std::weak_ptr<MacAppModel> weakModel = parts.model;
    const std::string site = DuvelaShare::siteURL(parts.preferredLanguages);
    const auto opener = parts.opener;
    const auto handOff = HandOff::of(parts);
    const auto languages = parts.preferredLanguages;
    const auto openSite = [opener, handOff, languages](const std::string& path) {
        if (!opener) return;
        // When no address can be made for the path, nothing is opened.
        if (auto url = panel::siteAddress(languages, path))
            handOff.run([opener, url = *url] { (void)opener->openURL(url); });
    };

    // Support pane.
    a.support.siteURL = site;
    a.support.versionText = versionText(parts.shortVersion, parts.buildNumber);
    a.support.openSitePath = openSite;
    a.support.shareQRImage = [site] { return shareSiteQRImage(site); };
    if (opener) {
        // What could not be shown is named once the file manager has answered; the panel goes
        // on meanwhile.
        a.support.revealRunLog = [opener, handOff, weakModel, paths = parts.paths] {
            auto m = weakModel.lock();
            if (!m || !paths) return;
            // `ask` and `answer` are separate functions that run on different queues, so the path
            // travels in a shared slot. `ask` fills it before the answer is posted, so the two
            // never touch it at the same time; the bool itself is ignored.
            auto notShown = std::make_shared<std::optional<std::filesystem::path>>();
            handOff.run(
                [opener, logger = m->logger(), paths = *paths, notShown] {
                    *notShown = revealRunLog(*opener, logger.get(), paths);
                    return !notShown->has_value();
                },
                [weakModel, notShown](bool) {
                    // This is also set when the log was shown: the empty value then clears the
                    // path left by an earlier failure.
                    if (auto m = weakModel.lock()) m->set(&ModelState::runLogNotShown, *notShown);
                });
        };
        if (parts.shortVersion)
            a.support.openReleaseNotes = [opener, handOff, site, version = *parts.shortVersion] {
                handOff.run(
                    [opener, site, version] { (void)openReleaseNotes(*opener, site, version); });
            };
        if (parts.licensesFile)
            a.support.openLicenses = [opener, handOff, file = *parts.licensesFile] {
                handOff.run([opener, file] {
                    std::error_code error;
                    // The check runs with the opening on the hand-off queue. A file that is
                    // missing or cannot be examined is not opened, and the `error_code` form keeps
                    // the check from throwing.
                    if (std::filesystem::is_regular_file(file, error)) (void)opener->openFile(file);
                });
            };
    }
    if (auto removal = parts.removal)
        a.support.confirmRemoval = [removal] { removal->confirmRemoval(); };
    // Without an update source the update block is not shown; a demo shows it as the scene has it.
    const auto model = parts.model;
    if (auto updates = parts.updates;
        updates && (updates->hasDriver() || (model && model->isDemo())))
        a.support.checkForUpdates = [updates, activate = parts.activate] {
            // The application comes forward before the check starts. The wrapping further down
            // closes the panel's popup before both.
            if (activate) activate();
            updates->checkNow();
        };

    // Report pane.
    if (auto report = parts.report) {
        a.report.build = [report, weakModel](bool mail) {
            // Clears the folder noted for an earlier report, so that the old note does not stand
            // beside the new one.
            if (auto m = weakModel.lock()) m->set(&ModelState::reportNotShown, noFolder());
            report->buildSupportReport(mail);
        };
        if (auto choose = parts.chooseReportCopy)
            a.report.saveCopy = [report, choose, weakModel](const std::filesystem::path& zip) {
                auto m = weakModel.lock();
                // Asked before the dialog opens: in a demo, during the removal or on the way out
                // no place is asked for.
                if (!m || m->isDemo() || m->state().removingDuvela ||
                    m->state().acceptGate.shuttingDown)
                    return;
                // The dialog may stay open for long, so its callback holds the flow weakly. A
                // choice made after the flow has gone is dropped.
                std::weak_ptr<SupportReportFlow> weak = report;
                closePanelPopup();
                choose(zip, [weak, zip](const std::filesystem::path& chosen) {
                    if (auto flow = weak.lock()) flow->saveReportCopy(zip, chosen);
                });
            };
        // Both counts are taken anew at each call, so they follow the files as they come and go.
        a.report.logCount = [report] { return report->runLogCandidates().size(); };
        a.report.crashCount = [report] { return report->crashReportCandidates().size(); };
    }
    if (opener)
        a.report.reveal = [opener, handOff, weakModel](const std::filesystem::path& file) {
            // The slot is shared between the queues as in `revealRunLog`; `ask` replaces the
            // starting value before the answer reads it.
            auto answer = std::make_shared<ReportState::Shown>(ReportState::Shown::noAnswer);
            handOff.run(
                [opener, file, answer] {
                    *answer = shownBy(opener->revealFile(file));
                    return true;
                },
                [weakModel, file, answer](bool) {
                    if (auto m = weakModel.lock()) noteFileShown(*m, file, *answer);
                });
        };
    if (auto mark = parts.problemMark) a.report.markProblem = [mark] { mark->markProblem(); };

    // Pairing pane, devices pane and the pair card.
    if (auto flow = parts.pairing) {
        // With no pairing flow the slots in this block stay empty. With one they hold it weakly,
        // and once it is gone they do nothing or return an empty value.
        std::weak_ptr<PairingFlow> weak = flow;
        a.pairing.facts = [weak, weakModel] {
            auto f = weak.lock();
            auto m = weakModel.lock();
            if (!f || !m) return panes::PairingFacts{};
            return panes::PairingFacts{f->pairingQRVisible(), false, f->hasPairingURL(),
                                       m->wiredOnly()};
        };
        a.pairing.qrImage = [weak]() -> std::optional<QImage> {
            auto f = weak.lock();
            auto code = f ? f->pairingQRImage(188) : std::nullopt;
            if (!code) return std::nullopt;
            return moduleImage(*code);
        };
        a.pairing.openScreen = [weak](const std::string& viewer) {
            if (auto f = weak.lock()) f->openPairingScreen(viewer);
        };
        a.pairing.closeScreen = [weak](const std::string& viewer) {
            if (auto f = weak.lock()) f->closePairingScreen(viewer);
        };
        a.pairing.hideQR = [weak] {
            if (auto f = weak.lock()) f->hidePairingQR();
        };
        a.pairing.retry = [weak, weakModel] {
            auto f = weak.lock();
            auto m = weakModel.lock();
            if (!f || !m) return;
            // The server is stopped before it is started again. In between, the unavailable mark
            // and the note that an automatic retry was used are cleared, so the new start begins
            // with neither left over.
            f->stopPairingServer();
            m->set(&ModelState::pairingUnavailable, false);
            m->setPairingAutoRetried(false);
            f->startPairingServer();
        };
        a.devices.setNickname = [weak](const std::string& id, const std::string& nickname) {
            if (auto f = weak.lock()) f->setNickname(id, nickname);
        };
        a.devices.setViewOnly = [weak](const std::string& id, bool on) {
            if (auto f = weak.lock()) f->setViewOnly(id, on);
        };
        a.devices.removeDevice = [weak](const std::string& id) {
            if (auto f = weak.lock()) f->removeDevice(id);
        };
        a.devices.rotatePairingKey = [weak] {
            if (auto f = weak.lock()) f->rotatePairingKey();
        };
    }
    // Set outside the pairing block, because switching the acceptance on or off needs only the
    // model.
    a.devices.setAccepting = [weakModel](bool on) {
        auto m = weakModel.lock();
        if (!m) return;
        // A start that is still waiting is cancelled first, or it could take effect after the
        // person has switched off.
        m->cancelPendingAcceptStart();
        m->startAccepting(on, "macStopped");
    };
    a.pairing.openHelp = [openSite] { openSite("support/#not-found"); };
    // The panel's window is looked up at the click, not here, where the panel has not been made
    // yet. This slot is not wrapped by `leavingPanel`, as the panel is the anchor and must stay
    // open.
    if (parts.openPairingWindow)
        a.pairing.openLarge = [open = parts.openPairingWindow] { open(panel::menuPanelWindow()); };
    a.pairing.openInstallQR = parts.openInstallQR;
    a.pairing.stateView = parts.pairingStateView;
    a.pairing.countdownView = parts.pairingCountdownView;
    a.pairing.busyNotes = parts.pairingBusyNotes;
    a.pairing.announceQRHidden = parts.announceQRHidden;

    // Settings.
    const auto effects = makePanelEffects(parts);
    // Taken from the panel's effects, so that the switch and the relaunch in the settings pane
    // follow the same guards as those in the panel.
    a.setLaunchAtLogin = effects.setLaunchAtLogin;
    a.relaunch = effects.relaunch;
    a.openLoginItemSettings =
        topicOpener(parts.systemSettings, platform::SettingsTopic::loginItems);
    // Each of these brings a program of the desktop, a dialog or a window forward.
    for (auto* open : {&a.support.revealRunLog, &a.support.openReleaseNotes,
                       &a.support.openLicenses, &a.support.confirmRemoval,
                       &a.support.checkForUpdates, &a.pairing.openHelp, &a.openLoginItemSettings})
        *open = leavingPanel(*open);
    // These two take an argument, so their type differs from the `std::function<void()>` slots in
    // the list above and they are wrapped one by one.
    a.support.openSitePath = leavingPanel(a.support.openSitePath);
    a.report.reveal = leavingPanel(a.report.reveal);
    a.expandsSettings = parts.expandsSettings;
    // The dates stand inside Japanese texts: they are Japanese, whatever the desktop's language.
    a.devicesContext.language = panes::dateLanguage({std::string(textLanguage)});
    return a;
}

std::unique_ptr<MenuPanel> makeMenuPanel(AssemblyParts& parts) {
    auto panel = std::make_unique<MenuPanel>(parts.model, makePanelEffects(parts));
    panel->setDemoScreenHeight(parts.demoScreenHeight);
    const auto actions = makePaneActions(parts);
    const auto model = parts.model;
    // A pane sends the panel's own actions to the panel that shows it.
    const auto withPanel = [](panes::PaneActions actions, MenuPanel& panel) {
        // `actions` is a copy, so each pane gets a dispatch of its own and the shared set stays
        // unchanged. The panel is held by reference and must outlive the widget that dispatches to
        // it.
        actions.dispatch = [&panel](const panel::PanelAction& a) {
            panel.dispatcher().dispatch(a);
        };
        return actions;
    };
    // The tag argument carries only the widget's type, since a template parameter of a lambda
    // cannot be named plainly at the call. The result is a factory: the widget is made when the
    // panel calls it, not at registration.
    const auto pane = [actions, model, withPanel]<class W>(std::type_identity<W>) {
        return [actions, model, withPanel](MenuPanel& panel) -> QWidget* {
            auto* widget = new W(model, withPanel(actions, panel));
            // The widget is filled here, before the panel receives it.
            widget->rebuild();
            return widget;
        };
    };
    panel->registerPane(Pane::pairing, pane(std::type_identity<panes::PairingPaneWidget>{}));
    panel->registerPane(Pane::report, pane(std::type_identity<panes::ReportPaneWidget>{}));
    // The phones that connect with their own key change as they connect: read at each opening.
    panel->registerPane(Pane::devices, [actions, model](MenuPanel&) -> QWidget* {
        // A copy for this opening only, so the device ids read now do not stay in the shared
        // actions. A demo keeps the set as it came, without reading the stored settings.
        auto withKeys = actions;
        if (!model->isDemo()) {
            const auto ids = model->settings().strings(PairingFlow::linkKeyDevicesKey);
            withKeys.devicesContext.linkKeyDevices = std::set<std::string>(ids.begin(), ids.end());
        }
        auto* widget = new panes::DevicesPaneWidget(model, withKeys);
        widget->rebuild();
        return widget;
    });
    panel->registerPane(Pane::moreSettings,
                        pane(std::type_identity<panes::MoreSettingsPaneWidget>{}));
    panel->registerPane(Pane::support, pane(std::type_identity<panes::SupportPaneWidget>{}));
    panel->registerPane(Pane::settings, pane(std::type_identity<panes::SettingsPaneWidget>{}));
    panel->registerPane(Pane::displaySettings,
                        pane(std::type_identity<panes::DisplaySettingsPaneWidget>{}));
    panel->registerMainPart(MenuPanel::MainPart::acceptRow,
                            pane(std::type_identity<panes::AcceptRowWidget>{}));
    panel->registerMainPart(MenuPanel::MainPart::displaySettingsRow,
                            pane(std::type_identity<panes::DisplaySettingsRowWidget>{}));
    panel->registerMainPart(MenuPanel::MainPart::pairCard, [actions, model](MenuPanel&) {
        std::weak_ptr<MacAppModel> weak = model;
        // The card gets a question instead of a fixed answer, so a first pairing made while it
        // exists is noticed. Without a model the answer is no.
        auto* widget = new panes::PairCardWidget(model, actions, [weak] {
            auto m = weak.lock();
            return m && m->hasPairedOnce();
        });
        widget->rebuild();
        return widget;
    });
    return panel;
}

}  // namespace duvela
