// The updater as the application assembles it, against an https feed server of the test's own
// with a certificate authority made for the test: the running copy at 1.4 is asked to check from
// the update block, shows the found window, downloads, installs the release of 1.5 made by the
// release command into the per-user install and relaunches from there; the update block shows
// the date of the check.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <cstdlib>
#include <fstream>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Panes/Widgets/PaneWidgets.h"
#include "Duvela/Support/UpdateInstall.h"
#include "Duvela/Support/UpdateRelease.h"
#include "DuvelaCommon/KeychainStore.h"
#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Opener/RecordingOpener.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Secret/MemorySecretBackend.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/SupportAssembly.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, since opening a stream does not, and replaces a file
// that is already there.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The environment a run of the program sees, put back afterwards.
class Environment {
  public:
    // Reads the old value before overwriting it. No value (nullopt) means the variable was not set
    // at all, which the destructor must tell apart from one set to an empty text.
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() {
        // Goes backwards so that a name set twice ends at its first saved value: for A, then B,
        // then C, the saved values are A and B, and A is put back last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Searches the top-level widgets of the whole application, not of one rig, and skips hidden ones.
// Null therefore means that no update window is on screen, even if a closed one still exists.
QWidget* updateWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == "updateWindow" && widget->isVisible()) return widget;
    return nullptr;
}

// Gives an empty string when the window or its title label is absent, so a comparison fails with a
// readable message where a null pointer would crash.
std::string windowTitle() {
    auto* window = updateWindow();
    auto* title = window ? window->findChild<QLabel*>("updateTitle") : nullptr;
    return title ? title->text().toStdString() : std::string();
}

// Presses the first button whose text or accessible name matches. True says only that such a
// button was found: Qt ignores click() on a disabled button. It returns straight after the click,
// because the handler may change or close the window being searched.
bool click(const QString& text) {
    auto* window = updateWindow();
    if (!window) return false;
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (button->text() == text || button->accessibleName() == text) {
            button->click();
            return true;
        }
    return false;
}

// The running copy at 1.4 with the application's support parts, a release of 1.5 made by the
// release command and offered by the feed server.
struct UpdateRig {
    // Declared first because the server's folder lies inside it. Members are destroyed in reverse
    // order, so the parts, the model, the environment and the server are gone before this folder
    // is.
    testing::TemporaryDirectory root;
    testing::HttpsTestServer server{root.path() / "server"};
    Environment environment;
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<MacAppModel> model;
    std::vector<fs::path> relaunched;
    SupportContext context;
    AssemblyParts parts;
    fs::path install;
    std::string archivePath;
    std::string archive;

    // Builds the rig in order: environment, the two copies, the release and its answers on the
    // server, then the model and the support parts. A failed ASSERT here only returns from this
    // method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void make() {
        ASSERT_TRUE(platform::BundleSignature::compiledIn().hasSigner());
        ASSERT_TRUE(server.ready());
        environment.set("HOME", (root.path() / "home").string());
        // Puts the per-user folders beneath the temporary root, so that the test works apart from
        // the settings, logs and install of the person running it. This has to come before the
        // parts are made and asked for their install folder.
        for (const auto& [name, folder] :
             std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", "config"},
                                                              {"XDG_STATE_HOME", "state"},
                                                              {"XDG_CACHE_HOME", "cache"},
                                                              {"XDG_DATA_HOME", "data"}})
            environment.set(name, (root.path() / "home" / folder).string());
        environment.set("SSL_CERT_FILE", server.caFile().string());

        const std::string feed = server.url("/feed.xml");
        // The text is joined without escaping, so a version must not hold quotes or backslashes.
        // Both copies name the same feed.
        const auto buildInfo = [&](const std::string& version) {
            return "{\"version\": \"" + version + "\", \"build\": \"1\", \"updateFeed\": \"" +
                   feed + "\"}";
        };
        const fs::path running = root.path() / "running";
        writeFile(running / "duvela", "the program at 1.4");
        writeFile(running / "build-info.json", buildInfo("1.4"));
        const fs::path next = root.path() / "build-1.5";
        writeFile(next / "duvela", "the program at 1.5");
        writeFile(next / "build-info.json", buildInfo("1.5"));
        ReleaseRequest request;
        request.copy = next;
        request.privateKeyPEM = DUVELA_UPDATE_TEST_KEY;
        // The same folder name begins archivePath below; the two must agree, or the server has no
        // answer where the release says its archive is.
        request.archiveBaseURL = server.url("/archives");
        request.output = root.path() / "release";
        const auto release = makeRelease(request);
        ASSERT_TRUE(release.has_value()) << release.error();
        // The four fields are the status, the body, the redirect target and the number of body
        // bytes after which the server breaks off, with none for a whole answer.
        server.put("/feed.xml", {200, contents(request.output / "feed.xml"), {}, std::nullopt});
        archivePath = "/archives/" + release->archive.filename().string();
        archive = contents(release->archive);
        server.put(archivePath, {200, archive, {}, std::nullopt});

        auto work = std::make_shared<platform::ManualQueue>(main->clock(), "work");
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        model = MacAppModel::make(std::move(services), std::nullopt);
        main->runUntilIdle();
        context.model = model;
        context.main = main;
        // A store separate from the one the model was given above.
        context.settings = std::make_shared<platform::MemorySettingsStore>();
        context.logger =
            *RunLogger::create(root.path() / "logs", "duvela-mac", false, std::nullopt);
        context.program = running / "duvela";
        context.quit = [] {};
        context.shuttingDown = [] { return false; };
        context.keychain = std::make_shared<KeychainStore>(
            "app.duvela" + std::string(KeychainStore::pairingServiceSuffix),
            KeychainStore::Accessibility::afterFirstUnlock,
            std::make_shared<platform::MemorySecretBackend>());
        context.opener = std::make_shared<platform::RecordingOpener>();
        context.work = work;
        // Notes the program path and starts nothing. The lambda holds this rig's address, so the
        // rig must stay where it is after make().
        context.relaunchFrom = [this](const fs::path& program) { relaunched.push_back(program); };
        // Comes after every field of the context is filled in; the install folder is known only
        // once this has set parts.paths.
        addSupportParts(parts, context);
        install = parts.paths->installFolder();
    }

    // "今すぐ確認" in the update block, then "インストール" in the found window.
    void checkAndDownload() {
        // Ends with the release downloaded but not installed; the caller presses the next button.
        // It needs the server's answers in place and make() done.
        const auto actions = makePaneActions(parts);
        ASSERT_TRUE(actions.support.checkForUpdates);
        actions.support.checkForUpdates();
        main->runUntilIdle();
        EXPECT_EQ(windowTitle(), "新しいバージョン 1.5 があります");
        EXPECT_TRUE(model->updater().state().lastCheck);
        // The update block shows the check's date.
        panes::MoreSettingsPaneWidget block(model, actions);
        block.rebuild();
        auto* when = block.findChild<QLabel*>("lastCheck");
        ASSERT_NE(when, nullptr);
        // Both checks are needed: the first rules out the "not yet" text, and an empty label would
        // pass it.
        EXPECT_NE(when->text().toStdString(), "まだです");
        EXPECT_FALSE(when->text().isEmpty());
        ASSERT_TRUE(click("インストール"));
        main->runUntilIdle();
        EXPECT_EQ(windowTitle(), "1.5 を入れる準備ができました");
        // Downloading alone must leave the install folder uncreated.
        EXPECT_FALSE(fs::exists(install));
    }

    void expectRelaunchedAsTheNewVersion() {
        // Comparing the whole list proves one relaunch and no more, and that it starts the
        // installed program, not the one in the running folder.
        EXPECT_EQ(relaunched, std::vector<fs::path>{install / "duvela"});
        EXPECT_EQ(CopyChecks::buildInfo(install).version, std::optional<std::string>("1.5"));
        EXPECT_EQ(contents(install / "duvela"), "the program at 1.5");
        EXPECT_TRUE(platform::BundleSignature::compiledIn().hasSameSigner(install));
        EXPECT_EQ(updateWindow(), nullptr);
        const auto log = contents(context.logger->currentURL());
        EXPECT_NE(log.find("\"update_will_relaunch\""), std::string::npos) << log;
    }
};

TEST(UpdateAssembly, TheRunningCopyChecksDownloadsInstallsAndRelaunchesAsTheNewVersion) {
    UpdateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.make());
    ASSERT_TRUE(rig.parts.updates->hasDriver());
    EXPECT_TRUE(rig.model->updater().state().canCheck);
    // Empty before the check, so the date that checkAndDownload() finds later must come from that
    // check.
    EXPECT_FALSE(rig.model->updater().state().lastCheck);
    ASSERT_NO_FATAL_FAILURE(rig.checkAndDownload());
    ASSERT_TRUE(click("インストールして開き直す"));
    rig.main->runUntilIdle();
    rig.expectRelaunchedAsTheNewVersion();
}

TEST(UpdateAssembly, WhileAPhoneStreamsTheInstallWaitsAndRunsWhenThePhoneLeaves) {
    UpdateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.make());
    rig.model->setPhase(ModelState::Phase::listening());
    rig.model->setPhase(ModelState::Phase::streaming(ReceiverPeer{}));
    ASSERT_NO_FATAL_FAILURE(rig.checkAndDownload());
    ASSERT_TRUE(click("インストールして開き直す"));
    rig.main->runUntilIdle();
    EXPECT_EQ(windowTitle(), "iPhone への表示を終えたら、1.5 を入れます");
    // What the panel's postponed banner shows.
    EXPECT_EQ(rig.model->updater().state().postponedVersion, std::optional<std::string>("1.5"));
    EXPECT_TRUE(rig.relaunched.empty());
    EXPECT_FALSE(fs::exists(rig.install));

    // The phase change is the only trigger here: no button is pressed again, so the waiting
    // install has to start by itself.
    rig.model->setPhase(ModelState::Phase::listening());
    rig.main->runUntilIdle();
    rig.expectRelaunchedAsTheNewVersion();
}

TEST(UpdateAssembly, AnInstallWaitingForThePhoneGoesInWhenTheApplicationQuits) {
    UpdateRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.make());
    rig.model->setPhase(ModelState::Phase::listening());
    rig.model->setPhase(ModelState::Phase::streaming(ReceiverPeer{}));
    ASSERT_NO_FATAL_FAILURE(rig.checkAndDownload());
    ASSERT_TRUE(click("インストールして開き直す"));
    rig.main->runUntilIdle();
    ASSERT_EQ(rig.model->updater().state().postponedVersion, std::optional<std::string>("1.5"));

    bool stopped = false;
    rig.model->stopAccepting(true, "quit", [&] { stopped = true; });
    // Checked before the queue runs again, so the install and the stop must both be complete when
    // stopAccepting() returns.
    EXPECT_TRUE(stopped);
    // Installed before the stop finished; the quit goes on as a quit, without a relaunch.
    EXPECT_EQ(CopyChecks::buildInfo(rig.install).version, std::optional<std::string>("1.5"));
    EXPECT_EQ(contents(rig.install / "duvela"), "the program at 1.5");
    EXPECT_TRUE(platform::BundleSignature::compiledIn().hasSameSigner(rig.install));
    EXPECT_FALSE(rig.model->updater().state().postponedVersion);
    // Lets queued work run first, so that a relaunch merely waiting in the queue would be caught
    // as well.
    rig.main->runUntilIdle();
    EXPECT_TRUE(rig.relaunched.empty());
    const auto log = contents(rig.context.logger->currentURL());
    EXPECT_NE(log.find(R"("update_installed_on_quit")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("1.5")"), std::string::npos) << log;
    EXPECT_EQ(log.find(R"("update_will_relaunch")"), std::string::npos) << log;
}

// What only a real transfer shows: the archive's server goes away mid-way, answers with fewer or
// more bytes than the item's length, or redirects beyond the bound. Each is refused with its
// reason, nothing is installed, and the failed download brings the one automatic re-check (the
// feed read again, its find shown).
TEST(UpdateAssembly, ATransferThatGoesWrongIsRefusedWithItsReasonAndCheckedOnceMore) {
    // One way for the transfer to fail: serve replaces the good answer that make() set up, and
    // reason is the refusal expected in the log.
    struct Case {
        std::string name;
        std::function<void(UpdateRig&)> serve;
        UpdateRefusal::Kind reason;
    };
    const std::vector<Case> cases = {
        {"server gone mid-download",
         [](UpdateRig& r) {
             // Promises the whole archive but stops after a third of it, so the transfer itself
             // fails, unlike the next case, where a complete answer is 100 bytes too short.
             r.server.put(r.archivePath, {200, r.archive, {}, r.archive.size() / 3});
         },
         UpdateRefusal::Kind::download},
        {"truncated body",
         [](UpdateRig& r) {
             r.server.put(r.archivePath,
                          {200, r.archive.substr(0, r.archive.size() - 100), {}, std::nullopt});
         },
         UpdateRefusal::Kind::truncated},
        {"oversized body",
         [](UpdateRig& r) {
             r.server.put(r.archivePath,
                          {200, r.archive + std::string(4096, 'x'), {}, std::nullopt});
         },
         UpdateRefusal::Kind::oversized},
        {"redirects beyond the bound",
         [](UpdateRig& r) {
             // Six redirects in a row: the archive's path leads to /hop5, then /hop4 and so on
             // down to /hop0. That last one serves the good archive, so only the length of the
             // chain can cause the refusal.
             r.server.put(r.archivePath, {302, "", "/hop5", std::nullopt});
             for (int i = 1; i <= 5; ++i)
                 r.server.put("/hop" + std::to_string(i),
                              {302, "", "/hop" + std::to_string(i - 1), std::nullopt});
             r.server.put("/hop0", {200, r.archive, {}, std::nullopt});
         },
         UpdateRefusal::Kind::download},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that request counts, logs and the install folder start
        // afresh.
        UpdateRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.make());
        c.serve(rig);
        const auto actions = makePaneActions(rig.parts);
        actions.support.checkForUpdates();
        rig.main->runUntilIdle();
        ASSERT_TRUE(click("インストール"));
        rig.main->runUntilIdle();
        // The re-check found the release again: its window takes the failed one's place.
        EXPECT_EQ(windowTitle(), "新しいバージョン 1.5 があります");
        EXPECT_FALSE(fs::exists(rig.install));
        EXPECT_TRUE(rig.relaunched.empty());
        // One read for the check asked for and one for the automatic re-check; a third would mean
        // that re-checks repeat.
        EXPECT_EQ(rig.server.requests("/feed.xml"), 2);
        const auto log = contents(rig.context.logger->currentURL());
        const auto failed = log.find(R"("update_failed")");
        ASSERT_NE(failed, std::string::npos) << log;
        // Cuts out the rest of the failure's own log line, so that a reason logged elsewhere
        // cannot satisfy the check. Without a newline the length is too large and substr stops at
        // the end of the text.
        const auto line = log.substr(failed, log.find('\n', failed) - failed);
        EXPECT_NE(line.find(std::string(R"("reason":")") +
                            std::string(UpdateRefusal{c.reason, {}}.logName()) + "\""),
                  std::string::npos)
            << line;
        EXPECT_NE(log.find(R"("update_recheck_started")"), std::string::npos) << log;
        // Nothing of the download is left beside the install.
        std::error_code none;
        // A parent folder that does not exist sets the error code, and the loop is skipped: that
        // too counts as nothing left behind.
        for (fs::directory_iterator it(rig.install.parent_path(), none), end; !none && it != end;
             it.increment(none))
            ADD_FAILURE() << it->path();
        // The next case looks through the same application's windows and would otherwise find this
        // one.
        if (auto* window = updateWindow()) window->close();
    }
}

}  // namespace
}  // namespace duvela
