// The updater end to end with real processes: the program at 1.4, installed in the per-user install
// of a home of the test's own with a paired phone, and an https feed server of the test's own (a
// certificate authority made for the test) offering 1.5, made from the same program by the release
// command with the test's key. Asked to check as a person asks (the update block's "今すぐ確認",
// pressed through the desktop's accessibility bus), it shows the found window, downloads (the
// progress the window shows is recorded), installs, relaunches from the install as 1.5 and the
// phone is served by the new copy; a start of the program while the new copy comes up hands over,
// and one copy runs in the end. While the phone streams, the install waits with the panel's banner
// and goes in when the phone leaves.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Net/Connection.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "tests/app/PairedPhoneHome.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/AccessibilityBus.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/XTrayHost.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;
using testing::served;
using testing::streaming;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The program under its own name at `folder`, with the files a build writes beside it: its build
// information, the firewall tool (a stand-in that answers nothing) and the licences. A link where
// the file system allows: the program is large with the sanitizers.
void placeProgram(const fs::path& folder, const std::string& buildInfo) {
    fs::create_directories(folder);
    std::error_code linkError;
    fs::create_hard_link(DUVELA_PROGRAM, folder / "duvela", linkError);
    if (linkError) fs::copy_file(DUVELA_PROGRAM, folder / "duvela");
    std::ofstream(folder / CopyChecks::buildInfoName) << buildInfo;
    std::ofstream(folder / FirewallCheck::toolName) << "#!/bin/sh\nexit 1\n";
    fs::permissions(folder / FirewallCheck::toolName, fs::perms(0755));
    std::ofstream(folder / CopyChecks::licensesName) << buildInfo;
}

// The release command on the build at `build` (its program in app/), as its maker runs it: the
// build is already up to date, so the command's own build step finds nothing to do.
platform::ProcessResult makeRelease(const fs::path& build, const std::string& url,
                                    const fs::path& out) {
    fs::create_symlink(DUVELA_RELEASE_TOOL, build / "app" / "duvela-release");
    std::ofstream(build / "build.ninja") << "build duvela: phony\nbuild duvela-release: phony\n";
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    options.timeoutNs = 120'000'000'000;
    return runner.run({std::string(DUVELA_SOURCE_DIR) + "/scripts/make-release", build.string(),
                       DUVELA_UPDATE_TEST_KEY, url, out.string()},
                      options);
}

// Waits until `found` holds or `limit` passes, looking every `step`; for what the program's next
// copy does.
template <class Found>
bool until(Found found, std::chrono::milliseconds limit,
           std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!found()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, static_cast<int>(step.count()));
    }
    return true;
}

bool exitedZero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The newest port a copy said it listens on, in its lines from `from` on: a restart of the
// listener may have moved it off the first one when the asked port was taken.
std::uint16_t portOf(const std::string& errors, std::size_t from = 0) {
    const auto at = errors.rfind("listening on port ");
    return at == std::string::npos || at < from
               ? 0
               : static_cast<std::uint16_t>(std::stoi(errors.substr(at + 18)));
}

// The process that `parent` started from `program`; 0 while there is none.
pid_t childRunning(pid_t parent, const fs::path& program) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends between the open and the read fails the read (ESRCH): getline
        // takes that as nothing read, where a read of the stream's buffer throws. On a busy
        // machine processes end all the time.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        long ppid = 0;
        char state = 0;
        if (close == std::string::npos ||
            std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent)
            continue;
        if (fs::read_symlink(entry.path() / "exe", error) == program)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// Whether the process has a file of that name open.
bool hasOpen(pid_t pid, const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        if (fs::read_symlink(entry.path(), error).filename() == name) return true;
    return false;
}

// The home, the feed server with 1.5 on it, the install at 1.4 and a phone paired with it.
struct UpdateProgramRig {
    testing::TemporaryDirectory root;
    fs::path home = root.path() / "home";
    fs::path install = home / "Applications" / "Duvela";
    testing::HttpsTestServer server{root.path() / "server"};
    testing::PhoneSimulator::Identity phone;

    std::string buildInfo(const std::string& version, const std::string& build) const {
        return R"({"version": ")" + version + R"(", "build": ")" + build + R"(", "updateFeed": ")" +
               server.url("/feed.xml") + "\"}\n";
    }

    void make() {
        ASSERT_TRUE(server.ready());
        // 1.5 as the release command makes it from a build: the build's program and its build
        // information, signed with the test's key into an archive and a feed.
        const fs::path build = root.path() / "build-1.5";
        placeProgram(build / "app", buildInfo("1.5", "2"));
        const fs::path out = root.path() / "release";
        const auto made = makeRelease(build, server.url("/archives"), out);
        ASSERT_TRUE(made.exitedCleanly()) << made.output;
        const auto archive = out / "duvela-1.5.tar.gz";
        ASSERT_TRUE(fs::exists(archive)) << made.output;
        server.put("/feed.xml", {200, contents(out / "feed.xml"), {}, std::nullopt});
        server.put("/archives/duvela-1.5.tar.gz", {200, contents(archive), {}, std::nullopt});

        // 1.4 in the per-user install, signed with the same key.
        placeProgram(install, buildInfo("1.4", "1"));
        ASSERT_TRUE(platform::writeBundleManifest(install, fs::path(DUVELA_UPDATE_TEST_KEY)));

        // The phone, paired before.
        ASSERT_TRUE(testing::storePairedPhone(home, phone));
    }
    ~UpdateProgramRig() { testing::forgetPairedPhone(phone); }

    Program::Options options() const {
        return {.arguments = {"--no-welcome"},
                .sessionBus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                .environment = {"SSL_CERT_FILE=" + server.caFile().string(),
                                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
                .program = install / "duvela"};
    }

    std::vector<nlohmann::json> runStarts() const { return Program::logLines(home, "run_start"); }
    // The events of the run with that process id.
    std::vector<nlohmann::json> eventsOf(pid_t pid, std::string_view event) const {
        for (const auto& file : Program::logFiles(home)) {
            const auto start = Program::linesOf(file, "run_start");
            if (!start.empty() && start[0].value("pid", 0) == pid)
                return Program::linesOf(file, event);
        }
        return {};
    }
};

class UpdateProgramOnX : public testing::XServerTest {
  protected:
    UpdateProgramRig rig;
    std::optional<testing::AccessibilityBus> access;
    std::optional<testing::XTrayHost> tray;
    std::optional<Program> program;
    std::shared_ptr<platform::Queue> queue = platform::AsioSerialQueue::create("test.phone");

    // What holds the X server goes before it.
    void TearDown() override {
        program.reset();
        tray.reset();
        testing::XServerTest::TearDown();
    }

    // The installed 1.4, listening, its icon in the tray of the test's own.
    void start() {
        ASSERT_NO_FATAL_FAILURE(rig.make());
        access.emplace();
        ASSERT_TRUE(access->ready());
        tray.emplace(server->displayName(), 1400, 0);
        ASSERT_TRUE(tray->ok());
        program.emplace(rig.home, server->displayName(), rig.options());
        ASSERT_TRUE(program->awaitError("listening on port", 60s)) << program->errors();
        ASSERT_TRUE(tray->awaitIcon(60s)) << program->errors();
    }

    // The panel is open: its first pane ends in the quit button, every other pane has a way back.
    bool panelShown() {
        return access->find("Duvela を終了", "push button").has_value() ||
               access->find("戻る", "push button").has_value();
    }
    // Acts in the panel as a person does, until `led`: a closed panel is opened with a click on
    // the tray's icon (an open one is left alone, as a click would close it), and in the open
    // panel the control named so is pressed once it has settled; with no name the panel is only
    // opened.
    template <std::invocable Led>
    bool inPanel(const std::string& name, Led led) {
        return testing::actUntil(
            [&] {
                if (!panelShown()) return tray->click();
                if (name.empty()) return false;
                const auto control = access->settled(name, "push button");
                return control && access->press(*control);
            },
            led);
    }
    // Whether an object of that name shows.
    auto shows(std::string name) {
        return [this, name] { return access->find(name).has_value(); };
    }
    // This copy has taken the press of "インストールして開き直す": it installs now, or once the
    // phone has left.
    bool relaunchAsked() {
        return !rig.eventsOf(program->pid(), "update_relaunch_postpone").empty();
    }

    // "今すぐ確認" in the update block of the panel's more settings, then "インストール" in the
    // found window; the download ends in the ready window.
    void checkAndDownload() {
        ASSERT_TRUE(inPanel("設定", [&] {
            return access->find("詳しい設定", "push button").has_value();
        })) << access->dump();
        ASSERT_TRUE(inPanel("詳しい設定", shows("まだです"))) << access->dump();
        ASSERT_TRUE(inPanel("今すぐ確認", shows("新しいバージョン 1.5 があります")))
            << access->dump() << program->errors();
        // The panel, opened again if the found window closed it, shows the check's date in the
        // update block.
        EXPECT_TRUE(inPanel("", [&] {
            return access->find("最後の確認").has_value() && !access->find("まだです");
        })) << access->dump();

        ASSERT_TRUE(access->pressUntil("インストール", "push button",
                                       [&] {
                                           return access->find("", "progress bar") ||
                                                  access->find("1.5 を入れる準備ができました");
                                       }))
            << access->dump() << program->errors();
        // The download's progress as the window showed it, when the look came in time.
        double seen = -1;
        ASSERT_TRUE(program->await(
            [&] {
                if (const auto bar = access->find("", "progress bar"))
                    seen = std::max(seen, access->value(*bar).value_or(-1));
                return access->find("1.5 を入れる準備ができました").has_value();
            },
            120s))
            << access->dump() << program->errors();
        RecordProperty("download_progress_seen", std::to_string(seen));
        EXPECT_EQ(rig.server.requests("/archives/duvela-1.5.tar.gz"), 1);
        EXPECT_EQ(CopyChecks::buildInfo(rig.install).version, std::optional<std::string>("1.4"));
    }

    // This copy quits; the installed 1.5 starts in its place, takes up the listening and serves
    // the phone; it quits on a stop signal.
    void expectRelaunchedAsTheNewVersion() {
        const pid_t first = program->pid();
        // The install goes in, then the copy waits for the new one to come up before it quits:
        // each step in its own time.
        ASSERT_TRUE(until([&] { return !rig.eventsOf(first, "update_relaunch").empty(); }, 60s))
            << program->errors();
        const auto ended = program->waitFor(60s);
        ASSERT_TRUE(ended) << program->errors() << [&] {
            std::string lines;
            for (const auto& line : rig.eventsOf(first, {})) lines += line.dump() + "\n";
            return lines;
        }();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << program->errors();
        EXPECT_EQ(CopyChecks::buildInfo(rig.install).version, std::optional<std::string>("1.5"));
        // The release carried the files beside the program; the old copy is in the trash under
        // its own name, recorded at its own place.
        EXPECT_EQ(contents(rig.install / CopyChecks::licensesName), rig.buildInfo("1.5", "2"));
        EXPECT_EQ(fs::status(rig.install / FirewallCheck::toolName).permissions(), fs::perms(0755));
        const fs::path trash = rig.home / ".local" / "share" / "Trash";
        EXPECT_EQ(CopyChecks::buildInfo(trash / "files" / "Duvela").version,
                  std::optional<std::string>("1.4"));
        EXPECT_NE(contents(trash / "info" / "Duvela.trashinfo")
                      .find("\nPath=" + rig.install.string() + "\n"),
                  std::string::npos);
        EXPECT_TRUE(
            platform::BundleSignature(platform::parseBundleKey(DUVELA_UPDATE_TEST_PUBLIC_KEY))
                .hasSameSigner(rig.install));
        EXPECT_EQ(rig.eventsOf(first, "update_will_relaunch").size(), 1u);

        pid_t relaunched = 0;
        ASSERT_TRUE(until(
            [&] {
                for (const auto& start : rig.runStarts())
                    if (start.value("version", "") == "1.5 (2)") relaunched = start.value("pid", 0);
                return relaunched > 0 &&
                       rig.eventsOf(relaunched, "accept_after_relaunch").size() == 1;
            },
            60s))
            << program->errors();
        struct Stop {
            pid_t pid;
            ~Stop() { ::kill(pid, SIGKILL); }
        } stop{relaunched};
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(relaunched) + "/exe"),
                  rig.install / "duvela");
        // The new copy writes to the same standard error, after this copy's lines.
        const auto errors = [&] { return contents(rig.home / "stderr"); };
        // Its lines begin at its own "encoding" line, the second one; its paired phone is
        // served once its keyring read has landed.
        const auto ownLines = [&] {
            const auto text = errors();
            const auto first = text.find("duvela: encoding");
            return first == std::string::npos ? std::string::npos
                                              : text.find("duvela: encoding", first + 1);
        };
        ASSERT_TRUE(until(
            [&] {
                const auto from = ownLines();
                return from != std::string::npos && portOf(errors(), from) != 0 &&
                       !rig.eventsOf(relaunched, "pairing_secrets_loaded").empty();
            },
            60s))
            << errors();
        // A phone dials again when the listener it found moves, as the listener may once the
        // read has landed.
        bool wasServed = false;
        for (int attempt = 0; attempt < 3 && !wasServed; ++attempt) {
            auto phone = testing::PhoneSimulator::make(
                rig.phone, {queue, platform::systemConnectionFactory(), "127.0.0.1",
                            portOf(errors(), ownLines())});
            wasServed = served(*phone);
        }
        EXPECT_TRUE(wasServed) << errors();

        ::kill(relaunched, SIGTERM);
        EXPECT_TRUE(until(
            [&] {
                std::ifstream stat("/proc/" + std::to_string(relaunched) + "/stat");
                std::string pid, name, state;
                stat >> pid >> name >> state;
                return !stat || state == "Z";
            },
            60s));
        const auto log = rig.eventsOf(relaunched, {});
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back()["event"], "app_quit") << errors();
    }
};

// A release made from a build as `make run` leaves it: whatever modes the build's files were
// given (a maker's umask, a scratch file copied in), every file the archive carries is readable by
// everyone, and the programs in it run; the licences the build makes are readable by everyone too.
TEST(UpdateRelease, EveryFileOfAReleaseHasTheModesOfTheProgramsOwnFiles) {
    testing::TemporaryDirectory root;
    const fs::path build = root.path() / "build";
    const fs::path app = build / "app";
    fs::create_directories(app);
    // The licences as the build makes them, for a program of this machine.
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    options.timeoutNs = 120'000'000'000;
    const auto licences = runner.run({std::string(DUVELA_SOURCE_DIR) + "/scripts/make-licences",
                                      "/bin/sh", (app / CopyChecks::licensesName).string()},
                                     options);
    ASSERT_TRUE(licences.exitedCleanly()) << licences.output;
    EXPECT_EQ(fs::status(app / CopyChecks::licensesName).permissions(), fs::perms(0644));
    const std::vector<std::pair<std::string, int>> files = {
        {"duvela", 0700},
        {std::string(CopyChecks::buildInfoName), 0600},
        {std::string(FirewallCheck::toolName), 0750},
        {std::string(CopyChecks::licensesName), 0600}};
    for (const auto& [name, mode] : files) {
        if (name == CopyChecks::licensesName) continue;
        std::ofstream(app / name) << (name == CopyChecks::buildInfoName
                                          ? R"({"version": "1.5", "build": "2"})"
                                          : "#!/bin/sh\nexit 0\n");
    }
    for (const auto& [name, mode] : files) fs::permissions(app / name, fs::perms(mode));

    // Nor does the maker's umask reach the archive and the feed's files, or a folder made for
    // them: an upload that keeps modes gives the web server files it can read.
    const fs::path out = root.path() / "release";
    const mode_t umask = ::umask(077);
    const auto made = makeRelease(build, "https://example.invalid/archives", out);
    ::umask(umask);
    ASSERT_TRUE(made.exitedCleanly()) << made.output;
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0755));
    for (const char* name : {"duvela-1.5.tar.gz", "item.xml", "feed.xml"})
        EXPECT_EQ(fs::status(out / name).permissions(), fs::perms(0644)) << name;
    const auto listed = runner.run({"/bin/tar", "--list", "--verbose", "--gzip", "--file",
                                    (out / "duvela-1.5.tar.gz").string()},
                                   options);
    ASSERT_TRUE(listed.exitedCleanly()) << listed.output;
    std::map<std::string, std::string> modes;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time >> name;
        modes[name] = mode;
    }
    ASSERT_FALSE(modes.empty()) << listed.output;
    for (const auto& [name, mode] : modes)
        EXPECT_TRUE(mode == "drwxr-xr-x" || mode == "-rw-r--r--" || mode == "-rwxr-xr-x")
            << name << " " << mode;
    EXPECT_EQ(modes["./duvela"], "-rwxr-xr-x");
    EXPECT_EQ(modes["./" + std::string(FirewallCheck::toolName)], "-rwxr-xr-x");
    EXPECT_EQ(modes["./" + std::string(CopyChecks::licensesName)], "-rw-r--r--");
    EXPECT_EQ(modes["./" + std::string(CopyChecks::buildInfoName)], "-rw-r--r--");
}

TEST_P(UpdateProgramOnX, AskedToCheckItDownloadsInstallsAndRelaunchesAsTheNewVersion) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(checkAndDownload());
    ASSERT_TRUE(access->pressUntil("インストールして開き直す", "push button",
                                   [&] { return relaunchAsked(); }))
        << access->dump() << program->errors();
    // The claim passes from the old copy to the new one with no moment between. The new copy is
    // held still as soon as it is started, before it could take the claim over, and another start
    // comes meanwhile: it finds the old copy, on its way out, and never takes the claim itself.
    const pid_t old = program->pid();
    pid_t next = 0;
    ASSERT_TRUE(
        until([&] { return (next = childRunning(old, rig.install / "duvela")) != 0; }, 120s, 5ms))
        << program->errors();
    ::kill(next, SIGSTOP);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{next};
    auto options = rig.options();
    options.arguments = {};
    options.program = std::nullopt;
    options.name = "-another";
    options.files = rig.root.path();
    Program another(rig.home, server->displayName(), options);
    // Its claim is tried the moment it has the lock's file open; the new copy goes on after that.
    ASSERT_TRUE(another.await([&] { return hasOpen(another.pid(), "instance.lock"); }, 60s))
        << another.errors();
    ::poll(nullptr, 0, 500);
    ::kill(next, SIGCONT);
    EXPECT_TRUE(exitedZero(another.waitFor(60s))) << another.errors();
    EXPECT_EQ(another.errors(), "");
    expectRelaunchedAsTheNewVersion();
}

// While the phone streams, the install waits (the panel's banner says so) and goes in, with the
// relaunch, once the phone leaves.
TEST_P(UpdateProgramOnX, WhileAPhoneStreamsTheInstallWaitsAndRunsWhenThePhoneLeaves) {
    if (testing::delegatedToPrivateSecretService(DUVELA_SOURCE_DIR)) return;
    ASSERT_NO_FATAL_FAILURE(start());
    // The phone is served once the keyring read has landed and the listener has taken its key.
    ASSERT_TRUE(
        until([&] { return !rig.eventsOf(program->pid(), "pairing_secrets_loaded").empty(); }, 60s))
        << program->errors();
    const auto dial = [&] {
        return testing::PhoneSimulator::make(rig.phone, {queue, platform::systemConnectionFactory(),
                                                         "127.0.0.1", portOf(program->errors())});
    };
    auto phone = dial();
    auto streams = streaming(*phone);
    for (int attempt = 1; attempt < 3 && !streams; ++attempt) {
        phone = dial();
        streams = streaming(*phone);
    }
    ASSERT_TRUE(streams) << program->errors();
    // A phone that watches keeps telling its time, as a real one reports; silence would drop it.
    std::atomic<bool> watching = true;
    std::thread present([&] {
        while (watching) {
            phone->sendClockPing();
            ::poll(nullptr, 0, 300);
        }
    });
    struct Leave {
        std::atomic<bool>& watching;
        std::thread& present;
        ~Leave() {
            watching = false;
            if (present.joinable()) present.join();
        }
    } leave{watching, present};
    ASSERT_NO_FATAL_FAILURE(checkAndDownload());
    ASSERT_TRUE(access->pressUntil("インストールして開き直す", "push button",
                                   "iPhone への表示を終えたら、1.5 を入れます"))
        << access->dump();
    // The panel's banner, on its first pane: the panel, open on the more settings or opened
    // again, goes back a pane at a time.
    const auto banner = [&] {
        return access->find("iPhone への表示を終えたら、1.5 を入れます", "heading").has_value();
    };
    ASSERT_TRUE(inPanel("戻る", banner)) << access->dump(true) << [&] {
        std::string lines;
        for (const auto& line : rig.eventsOf(program->pid(), {})) lines += line.dump() + "\n";
        return lines;
    }();
    EXPECT_EQ(CopyChecks::buildInfo(rig.install).version, std::optional<std::string>("1.4"));
    EXPECT_FALSE(program->waitFor(0ms));

    watching = false;
    present.join();
    phone->close();
    phone.reset();
    // The display lingers for the phone a while before it ends and the install goes in; the
    // relaunch is waited for from there.
    ASSERT_TRUE(until(
        [&] { return !rig.eventsOf(program->pid(), "update_postponed_installing").empty(); }, 60s))
        << program->errors();
    expectRelaunchedAsTheNewVersion();
}

INSTANTIATE_TEST_SUITE_P(EmbeddedServers, UpdateProgramOnX,
                         ::testing::Values(platform::EmbeddedXServer::Kind::xvfb),
                         testing::xKindTestName);

}  // namespace
}  // namespace duvela
