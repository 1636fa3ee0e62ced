// The buttons of the real assembly that hand something to the desktop - its settings, the file
// manager, the save dialog - each either does its hand-off (recorded by the fake hand-off layer)
// or is not shown; and a copy of the report saved through the dialog holds the report's bytes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QTreeView>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Duvela/Panes/Core/ReportPaneModel.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaUI/Core/JP.h"
#include "DuvelaUI/Core/Localized.h"
#include "DuvelaUI/Widgets/ApplicationLook.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Opener/RecordingSystemSettings.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"
#include "app/ReportCopyDialog.h"
#include "tests/app/AssemblyConfig.h"
#include "tests/support/FakeFirewalld.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/ShownText.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using platform::SettingsTopic;
using S = ModelState;

// HOME and the XDG folders inside a fresh folder for the test's length.
class ThrowawayHome {
  public:
    ThrowawayHome() {
        for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_STATE_HOME", "state"},
                                        {"XDG_CACHE_HOME", "cache"},
                                        {"XDG_DATA_HOME", "data"}}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, (root_.path() / sub).c_str(), 1);
        }
    }
    ~ThrowawayHome() {
        for (const auto& [name, value] : saved_)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1)
                  : (void)::unsetenv(name.c_str());
    }
    const fs::path& path() const { return root_.path(); }

  private:
    testing::TemporaryDirectory root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct AssemblyRig {
    ThrowawayHome home;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::RecordingOpener> opener =
        std::make_shared<platform::RecordingOpener>();
    std::shared_ptr<platform::RecordingSystemSettings> settings =
        std::make_shared<platform::RecordingSystemSettings>();
    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(main->clock(), "work");
    std::unique_ptr<AppAssembly> assembly;
    std::unique_ptr<panel::MenuPanel> panel;

    // `desktop`: a stand-in for the desktop's programs, called on the program's own queues as the
    // desktop's are; none: the recording one, on the manual queues.
    explicit AssemblyRig(bool settingsInstalled, std::optional<fs::path> program = std::nullopt,
                         std::shared_ptr<platform::Opener> desktop = nullptr) {
        if (settingsInstalled)
            settings->offered = {SettingsTopic::network,  SettingsTopic::firewall,
                                 SettingsTopic::displays, SettingsTopic::privacy,
                                 SettingsTopic::power,    SettingsTopic::loginItems};
        AppAssembly::Config config;
        config.main = main;
        auto stored = std::make_shared<platform::MemorySettingsStore>();
        // A person who has paired before: the panel shows the checks card, not the first steps.
        (void)stored->set("hasPairedOnce", true);
        config.settings = stored;
        config.logger = *RunLogger::create(home.path() / "state" / "duvela" / "logs", "duvela-mac",
                                           false, std::nullopt);
        config.keychain = testing::memoryKeychain();
        config.program = program.value_or(home.path() / "elsewhere" / "duvela");
        config.opener = desktop ? desktop : opener;
        config.systemSettings = settings;
        config.work = desktop ? nullptr : work;
        assembly = std::make_unique<AppAssembly>(std::move(config));
        main->runUntilIdle();
    }
    ~AssemblyRig() {
        panel.reset();
        QApplication::processEvents();
        assembly.reset();
    }

    MacAppModel& model() { return *assembly->model(); }

    // The panel as the tray opens it; its opening reads the screen-capture permission, which this
    // machine does not grant, so the states of a case are set after it.
    void open() {
        panel = assembly->makePanel();
        panel->show();
        settle();
    }
    void settle() {
        for (int round = 0; round < 4; ++round) {
            QApplication::processEvents();
            main->runUntilIdle();
        }
    }

    std::vector<QAbstractButton*> buttons(const QString& name) const {
        std::vector<QAbstractButton*> found;
        for (auto* b : panel->content()->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(panel.get()) && (b->accessibleName() == name || b->text() == name))
                found.push_back(b);
        return found;
    }

    // Everything the fake hand-off layer was asked for, in one list of words.
    std::vector<std::string> handOffs() const {
        std::vector<std::string> all;
        for (const auto topic : settings->opened)
            all.push_back("settings " + std::string(platform::settingsTopicName(topic)));
        for (const auto& url : opener->urls) all.push_back("url " + url);
        for (const auto& file : opener->revealed) all.push_back("reveal " + file.string());
        for (const auto& file : opener->files) all.push_back("file " + file.string());
        return all;
    }
};

fs::path readyReport(const AssemblyRig& rig) {
    return rig.home.path() / "state" / "duvela" / "logs" / "Reports" / "Duvela-Mac-report.zip";
}

// A button that hands a file to the file manager, the folder the pane names when nothing could
// show it, and whether the pane names it so now.
struct ShownFileCase {
    std::string name;
    std::function<void(AssemblyRig&)> state;
    QString button;
    std::function<bool(AssemblyRig&, const fs::path& folder)> names;
    std::function<fs::path(const AssemblyRig&)> folder;
};

// Whether the report pane, as its view model has it, names `folder` as holding a file nothing
// could show. It says one thing of the report: never "shown" beside "could not be shown" there.
bool reportPaneNames(AssemblyRig& r, const fs::path& folder) {
    const auto& state = r.model().state();
    const auto pane = panes::ReportPaneModel::of(state);
    const std::string said = pane.readyExplanation + "\n" + pane.notShownText;
    if (const auto* ready = std::get_if<ReportState::Ready>(&state.reportState.value)) {
        EXPECT_FALSE(said.find("表示しました") != std::string::npos &&
                     said.find(panes::notShownText(ready->url.parent_path())) != std::string::npos)
            << said;
    }
    return said.find(panes::notShownText(folder)) != std::string::npos;
}

void showReadyReport(AssemblyRig& r) {
    r.model().set(&S::showSettings, true);
    r.model().set(&S::showReport, true);
    r.model().set(&S::reportState, ReportState{ReportState::Ready{readyReport(r), 10, false,
                                                                  ReportState::Shown::shown}});
}

ShownFileCase readyReportCase() {
    return {"the ready report", showReadyReport, "ファイルマネージャーで表示", reportPaneNames,
            [](const AssemblyRig& r) { return readyReport(r).parent_path(); }};
}

ShownFileCase runLogCase() {
    return {"the run log",
            [](AssemblyRig& r) {
                r.model().set(&S::showSettings, true);
                r.model().set(&S::showSupportPage, true);
            },
            "ログを表示",
            [](AssemblyRig& r, const fs::path& folder) {
                return r.model().state().runLogNotShown == folder;
            },
            [](const AssemblyRig& r) { return r.home.path() / "state" / "duvela" / "logs"; }};
}

TEST(AssemblyHandOff, EachButtonHandsItsTopicToTheDesktopOrIsNotShown) {
    struct Case {
        std::string name;
        std::function<void(AssemblyRig&)> state;
        QString button;
        // What the click hands off; none: the button needs a settings program.
        std::function<std::string(const AssemblyRig&)> handOff;
        bool needsSettings = true;
    };
    const auto blockedFirewall = [](AssemblyRig& r) {
        r.model().set(&S::hasScreenCapture, true);
        r.model().set(&S::accepting, true);
        r.model().set(&S::firewall, FirewallState{true, true, std::nullopt});
    };
    const std::vector<Case> cases{
        {"firewall banner", blockedFirewall, "ファイアウォールの設定を開く",
         [](const AssemblyRig&) { return "settings firewall"; }},
        {"checks card's firewall row",
         [&](AssemblyRig& r) {
             blockedFirewall(r);
             r.model().set(&S::showConnectionChecks, true);
         },
         "ファイアウォールの設定を開く", [](const AssemblyRig&) { return "settings firewall"; }},
        {"misplaced copy that could not move",
         [](AssemblyRig& r) {
             r.model().set(&S::runningFromMisplacedCopy, true);
             r.model().set(&S::moveToApplicationsFailed, true);
         },
         "「~/Applications」を開く",
         [](const AssemblyRig& r) { return "file " + (r.home.path() / "Applications").string(); },
         false},
        {"ready report",
         [](AssemblyRig& r) {
             r.model().set(&S::showSettings, true);
             r.model().set(&S::showReport, true);
             ReportState ready;
             ready.value = ReportState::Ready{readyReport(r), 10, false, ReportState::Shown::shown};
             r.model().set(&S::reportState, ready);
         },
         "ファイルマネージャーで表示",
         [](const AssemblyRig& r) { return "reveal " + readyReport(r).string(); }, false},
    };
    for (const auto& c : cases) {
        for (const bool installed : {true, false}) {
            SCOPED_TRACE(c.name + (installed ? ", settings installed" : ", no settings program"));
            AssemblyRig rig(installed);
            rig.open();
            c.state(rig);
            rig.settle();
            const auto found = rig.buttons(c.button);
            if (c.needsSettings && !installed) {
                EXPECT_TRUE(found.empty());
                continue;
            }
            ASSERT_FALSE(found.empty());
            for (auto* button : found) {
                rig.settings->opened.clear();
                rig.opener->urls.clear();
                QTest::mouseClick(button, Qt::LeftButton);
                rig.main->runUntilIdle();
                EXPECT_EQ(rig.handOffs(), std::vector<std::string>{c.handOff(rig)});
            }
        }
    }
}

// The licences file is built beside the program; a copy without it shows no licences control.
TEST(AssemblyHandOff, TheLicencesOpenFromBesideTheProgram) {
    for (const bool built : {true, false}) {
        SCOPED_TRACE(built ? "beside the built program" : "a copy without the file");
        AssemblyRig rig(true, built ? std::optional<fs::path>(DUVELA_PROGRAM) : std::nullopt);
        rig.open();
        rig.model().set(&S::showSettings, true);
        rig.model().set(&S::showSupportPage, true);
        rig.settle();
        const auto found = rig.buttons("ライセンス");
        if (!built) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        QTest::mouseClick(found.front(), Qt::LeftButton);
        // Handed to the desktop away from the main queue.
        rig.main->runUntilIdle();
        const auto file = fs::path(DUVELA_PROGRAM).parent_path() / "THIRD-PARTY-LICENSES.txt";
        EXPECT_EQ(rig.handOffs(), std::vector<std::string>{"file " + file.string()});
        std::ifstream in(file);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        for (const auto* package :
             {"libqt6core6", "libavcodec", "libx264", "libx265", "libssl3", "libicu", "libyuv0",
              "libpng16", "libavahi-client3", "libsecret-1-0", "libzip4", "libqrencode4", "libfmt",
              "libcurl4", "nlohmann-json3-dev", "libasio-dev", "fonts-noto-cjk"})
            EXPECT_NE(text.find(std::string("\n==== ") + package), std::string::npos) << package;
    }
}

QFileDialog* openDialog() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w);
            d && d->objectName() == reportCopyDialogName && d->isVisible())
            return d;
    return nullptr;
}

// A file manager that does not answer until the test lets it; a test that never does ends the
// hang itself after a minute.
class HangingFileManager final : public platform::Opener {
  public:
    std::expected<void, platform::OpenerError> revealFile(const fs::path&) override {
        std::unique_lock lock(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
        inside_ = false;
        changed_.notify_all();
        return std::unexpected(platform::OpenerError{});
    }
    std::expected<void, platform::OpenerError> openURL(const std::string&) override { return {}; }
    std::expected<void, platform::OpenerError> mailWithAttachment(
        const platform::MailRequest&) override {
        return {};
    }
    std::expected<void, platform::OpenerError> openFile(const fs::path&) override { return {}; }
    std::expected<void, platform::OpenerError> composeMail(const std::string&,
                                                           const std::string&) override {
        return {};
    }

    // Whether a request is inside and hangs, once one came within a minute.
    bool hanging() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return inside_ || released_; });
        return inside_;
    }
    // Lets the request answer, and waits (a minute at most) until it has.
    void release() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !inside_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
};

// "ファイルマネージャーで表示" and "ログを表示" hand the file to the file manager away from the
// panel: one that hangs leaves the panel free, and its answer, when it comes, shows there.
TEST(AssemblyHandOff, AFileManagerThatHangsLeavesThePanelFree) {
    const std::vector<ShownFileCase> cases{
        readyReportCase(),
        runLogCase(),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fileManager = std::make_shared<HangingFileManager>();
        AssemblyRig rig(true, std::nullopt, fileManager);
        c.state(rig);
        rig.open();
        auto found = rig.buttons(c.button);
        ASSERT_EQ(found.size(), 1u);
        QTest::mouseClick(found.front(), Qt::LeftButton);
        // Back from the click while the file manager still hangs; the panel follows the model.
        EXPECT_TRUE(fileManager->hanging());
        rig.model().set(&S::hasScreenCapture, !rig.model().state().hasScreenCapture);
        rig.settle();
        const auto folder = c.folder(rig);
        EXPECT_FALSE(c.names(rig, folder));

        fileManager->release();
        // Its answer comes back on the main queue: nothing showed the file, so its folder is
        // named.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!c.names(rig, folder) && std::chrono::steady_clock::now() < deadline) {
            rig.settle();
            std::this_thread::yield();
        }
        EXPECT_TRUE(c.names(rig, folder));
    }
}

// When no file manager or handler could show a file, the pane names the folder it lies in, in
// place of anything it said of the file's showing before; a press the file manager gave no answer
// to, or one that showed the file, takes the folder away again.
TEST(AssemblyHandOff, AFileNothingCouldShowIsNamedByItsFolder) {
    const auto copy = fs::path("/home/u/書類/copy.zip");
    const std::vector<ShownFileCase> cases{
        readyReportCase(),
        {"the saved copy",
         [&](AssemblyRig& r) {
             showReadyReport(r);
             r.model().set(&S::reportCopy, ReportCopyState{ReportCopyState::Saved{copy}});
         },
         "保存したコピーをファイルマネージャーで表示", reportPaneNames,
         [&](const AssemblyRig&) { return copy.parent_path(); }},
        runLogCase(),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyRig rig(true);
        c.state(rig);
        rig.open();
        const auto folder = c.folder(rig);
        using Kind = platform::OpenerError::Kind;
        const std::pair<std::expected<void, platform::OpenerError>, bool> presses[] = {
            {std::unexpected(platform::OpenerError{Kind::notTaken}), true},
            {std::unexpected(platform::OpenerError{Kind::noAnswer}), false},
            {std::unexpected(platform::OpenerError{Kind::notTaken}), true},
            {{}, false},
        };
        for (const auto& [answer, named] : presses) {
            rig.opener->answer = answer;
            auto found = rig.buttons(c.button);
            ASSERT_EQ(found.size(), 1u);
            QTest::mouseClick(found.front(), Qt::LeftButton);
            rig.settle();
            EXPECT_EQ(c.names(rig, folder), named);
        }
    }
}

// One save dialog at a time: pressing "別の場所に保存…" again brings the open one forward.
TEST(AssemblyHandOff, ASecondPressBringsTheOpenSaveDialogForward) {
    AssemblyRig rig(true);
    showReadyReport(rig);
    rig.open();
    const auto dialogs = [] {
        std::vector<QFileDialog*> shown;
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w);
                d && d->objectName() == reportCopyDialogName && d->isVisible())
                shown.push_back(d);
        return shown;
    };
    QTest::mouseClick(rig.buttons("別の場所に保存…").front(), Qt::LeftButton);
    QApplication::processEvents();
    const auto first = dialogs();
    ASSERT_EQ(first.size(), 1u);
    QTest::mouseClick(rig.buttons("別の場所に保存…").front(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(dialogs(), first);
    first.front()->close();
    QApplication::processEvents();
    EXPECT_TRUE(dialogs().empty());
}

TEST(AssemblyHandOff, ACopySavedThroughTheDialogHoldsTheReportsBytes) {
    AssemblyRig rig(true);
    const auto report = readyReport(rig);
    fs::create_directories(report.parent_path());
    const std::string bytes("PK\x03\x04 report bytes \x00\xff", 21);
    std::ofstream(report, std::ios::binary) << bytes;
    rig.model().set(&S::showSettings, true);
    rig.model().set(&S::showReport, true);
    ReportState ready;
    ready.value = ReportState::Ready{report, static_cast<std::int64_t>(bytes.size()), false,
                                     ReportState::Shown::shown};
    rig.open();
    rig.model().set(&S::reportState, ready);
    rig.settle();

    const auto save = rig.buttons("別の場所に保存…");
    ASSERT_EQ(save.size(), 1u);
    QTest::mouseClick(save.front(), Qt::LeftButton);
    QApplication::processEvents();
    auto* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The report's own name is proposed, with the line about what outlasts a relaunch.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Duvela-Mac-report.zip");
    auto* message = dialog->findChild<QWidget*>("reportCopyMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->property("text").toString(),
              "このコピーは、Duvela を開き直しても残ります。");

    const auto chosen = rig.home.path() / "Documents" / "copy.zip";
    fs::create_directories(chosen.parent_path());
    // Typed as a person would, then Return.
    name->setText(QString::fromStdString(chosen.string()));
    QTest::keyClick(name, Qt::Key_Return);
    // The copy is made on the support work queue, then reported on the main queue.
    rig.main->runUntilIdle();
    ASSERT_TRUE(
        std::holds_alternative<ReportCopyState::Saved>(rig.model().state().reportCopy.value));
    std::ifstream in(chosen, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

    // A place inside the report folder is refused: it is emptied at the next launch.
    QTest::mouseClick(rig.buttons("別の場所に保存…").front(), Qt::LeftButton);
    QApplication::processEvents();
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString((report.parent_path() / "again.zip").string()));
    QTest::keyClick(name, Qt::Key_Return);
    rig.main->runUntilIdle();
    EXPECT_TRUE(
        std::holds_alternative<ReportCopyState::Failed>(rig.model().state().reportCopy.value));
    EXPECT_FALSE(fs::exists(report.parent_path() / "again.zip"));
}

}  // namespace
}  // namespace duvela

namespace duvela {
namespace {

using testing::shownText;

// The firewall as the running program reads it: the tool beside the program asks a stand-in
// firewalld on a private bus, and the banner and the checks card's row tell what it answered.
TEST(AssemblyFirewall, TheBannerAndTheChecksRowTellWhetherThePortIsOpen) {
    testing::TemporaryDirectory busFolder;
    testing::FakeFirewalld firewalld(busFolder.path());
    if (!firewalld.ready()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", firewalld.address().c_str(), 1);

    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "port closed" : "port open");
        testing::FakeState state;
        if (!closed) state.zones["public"].ports = {{"47123", "tcp"}, {"47123", "udp"}};
        firewalld.set(state);
        AssemblyRig rig(true, DUVELA_PROGRAM);
        rig.model().set(&S::hasScreenCapture, true);
        rig.model().set(&S::accepting, true);
        rig.model().set(&S::showConnectionChecks, true);
        rig.model().checkFirewall(true);
        // The reading runs the tool, a real program, on a thread of its own: wait for its answer
        // on the main queue, with far more time than it needs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rig.model().state().firewallChecking &&
               std::chrono::steady_clock::now() < deadline) {
            rig.main->runUntilIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(rig.model().state().firewallChecking);
        EXPECT_EQ(rig.model().state().firewall, (FirewallState{true, false, closed}));
        rig.open();
        rig.model().set(&S::hasScreenCapture, true);
        rig.model().setPhase(S::Phase::listening());
        rig.model().set(&S::showConnectionChecks, true);
        rig.settle();
        const bool banner = rig.panel->content()->findChild<QWidget*>("notice-firewall") != nullptr;
        EXPECT_EQ(banner, closed);
        const auto text = shownText(*rig.panel->content());
        EXPECT_EQ(text.find("Duvela への接続を止めています。") != std::string::npos, closed)
            << text;
        EXPECT_EQ(text.find("設定を読めませんでした。"), std::string::npos) << text;
    }
    if (saved)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace duvela

namespace duvela {
namespace {

// Qt's own dialog speaks the language of the program's texts, whatever the desktop's is: every
// word of the report copy's save dialog is Japanese under a C locale, the list's types and dates
// included, each date whole.
TEST(QtOwnTexts, TheSaveDialogSpeaksTheTextsLanguage) {
    QLocale::setDefault(QLocale::c());
    ASSERT_TRUE(ui::speakInQt(textLanguage)) << "Qt's Japanese translations are not installed";
    testing::TemporaryDirectory home;
    fs::create_directory(home.path() / "書類");
    std::ofstream(home.path() / "old.zip") << "PK";
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    auto* dialog = askForReportCopy(home.path() / "Duvela-Mac-report.zip", {});
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    // The list is read on Qt's own thread: its rows come a moment later.
    auto* view = dialog->findChild<QTreeView*>("treeView");
    ASSERT_NE(view, nullptr);
    const auto row = [&](const QString& name) {
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < view->model()->rowCount(root); ++r)
            if (view->model()->index(r, 0, root).data().toString() == name) return r;
        return -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((row("書類") < 0 || row("old.zip") < 0) && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_GE(row("書類"), 0);
    ASSERT_GE(row("old.zip"), 0);
    const auto cell = [&](const QString& name, int column) {
        return view->model()->index(row(name), column, view->rootIndex()).data().toString();
    };
    EXPECT_EQ(cell("書類", 2).toStdString(), "フォルダ");
    EXPECT_EQ(cell("old.zip", 2).toStdString(), "ZIP ファイル");
    EXPECT_EQ(cell("old.zip", 1).toStdString(), "2 バイト");
    const QString date = cell("old.zip", 3);
    EXPECT_EQ(date,
              QLocale(QStringLiteral("ja"))
                  .toString(QFileInfo(QString::fromStdString((home.path() / "old.zip").string()))
                                .lastModified(),
                            QLocale::ShortFormat));
    // Each text whole in its column, and the last one inside the list's visible width.
    for (const int column : {1, 2, 3}) {
        const QString text = cell("old.zip", column);
        EXPECT_GT(view->header()->sectionSize(column), view->fontMetrics().horizontalAdvance(text))
            << text.toStdString();
    }
    EXPECT_LE(
        view->header()->sectionViewportPosition(3) + view->fontMetrics().horizontalAdvance(date),
        view->viewport()->width());
    std::vector<std::string> words;
    for (auto* button : dialog->findChildren<QAbstractButton*>())
        if (button->isVisible() && !button->text().isEmpty())
            words.push_back(button->text().toStdString());
    for (auto* label : dialog->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            words.push_back(label->text().toStdString());
    ASSERT_FALSE(words.empty());
    for (const auto& word : words) EXPECT_TRUE(JP::containsJapanese(word)) << word;
    QDir().mkpath(DUVELA_SHELL_PICTURES_DIR);
    dialog->grab().save(DUVELA_SHELL_PICTURES_DIR "/report-copy-dialog.png");
    dialog->close();
    QApplication::processEvents();
    QLocale::setDefault(QLocale::system());
}

}  // namespace
}  // namespace duvela
