// Whole processes of the headless model on an X server of the test's own: a relaunch while a phone
// streams hands over to a new process that accepts again by itself, a relaunch whose new copy
// cannot start leaves the old one accepting, and SIGTERM ends a process with the last run-log
// lines and nothing left on the X server. The test adopts the relaunched copies (it is their
// subreaper), so it reaps and ends only processes it started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/FreePort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The condition is checked before the clock, so it runs at least once even with a zero limit. The
// deadline is looked at only after a failed check, so a slow condition can overrun the limit.
bool eventuallyTrue(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// True needs both a TCP listener and a UDP socket on the port; false means that at least one is
// missing or that ss gave no output. The -H option drops the heading, so empty output means no
// socket.
bool listening(std::uint16_t port) {
    const auto tcp =
        commandOutput({"ss", "-H", "-l", "-n", "-t", "sport", "=", ":" + std::to_string(port)});
    const auto udp =
        commandOutput({"ss", "-H", "-l", "-n", "-u", "sport", "=", ":" + std::to_string(port)});
    return tcp && !tcp->empty() && udp && !udp->empty();
}

class LifecycleProcessX : public XServerTest {
  protected:
    void SetUp() override {
        XServerTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before the server is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Without this, a relaunched copy whose parent has exited would go to another reaper, and
        // waitpid in exitOf could not collect it. The attribute belongs to the whole test process
        // and stays set afterwards.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        port = freePort();
    }
    // The order matters: the error output is read while the folder still exists, the phone goes
    // before the processes it talks to, and the processes are reaped before the base class takes
    // the X server down.
    void TearDown() override {
        if (HasFailure()) {
            std::ifstream errors(folder.path() / "stderr");
            for (std::string line; std::getline(errors, line);) ADD_FAILURE() << line;
        }
        phone.reset();
        for (const pid_t pid : started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        XServerTest::TearDown();
    }

    // Starts one probe with an environment built from nothing, so the desktop that runs the tests
    // does not leak in. Returns 0 when the spawn fails; otherwise the pid is also noted in
    // `started` for TearDown.
    pid_t spawnProbe(const std::string& relaunchTarget) {
        std::vector<std::string> environment = {
            "HOME=" + folder.path().string(),
            "DISPLAY=" + server->displayName(),
            "DUVELA_PROBE_RELAUNCH_TARGET=" + relaunchTarget,
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder.path() / "no-bus").string(),
        };
        // Only variables that are set are passed on. The relaunch and the sanitizers of a child
        // depend on the same settings as the test's own process.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        // The pointers refer to the strings' own buffers, so `environment` must not change from
        // here until the spawn. The same holds for `args` and `argv`, and both lists need the
        // closing null.
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {DUVELA_LIFECYCLE_PROBE, folder.path().string(),
                                         std::to_string(port), "--no-welcome"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto errors = (folder.path() / "stderr").string();
        // A relaunched copy may write to the same file, so output is appended and one process does
        // not overwrite another's lines.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        pid_t pid = 0;
        // posix_spawn does not search PATH, so the probe must be given as a path. It returns an
        // error number, and the pid is unspecified on failure, hence the reset to 0.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    // The exit status of a process this test reaps, once it ended within `limit`.
    std::optional<int> exitOf(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            // With WNOHANG the call returns 0 while the process runs. One poll happens before the
            // deadline is checked, so a limit of 0ms simply asks whether the process has ended.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the pid can be given to an unrelated process, which TearDown would
                // then kill if it stayed in the list.
                std::erase(started, pid);
                return status;
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Every run-log line of every process, by file; each must parse.
    std::map<std::filesystem::path, std::vector<nlohmann::json>> logFiles() {
        std::map<std::filesystem::path, std::vector<nlohmann::json>> files;
        // Before a probe has created its log folder the iterator reports the error here and yields
        // nothing, so polling callers see an empty map instead of an exception.
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder.path() / "log", error)) {
            std::ifstream in(entry.path());
            auto& lines = files[entry.path()];
            for (std::string line; std::getline(in, line);) {
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                EXPECT_FALSE(parsed.is_discarded()) << line;
                lines.push_back(parsed);
            }
        }
        return files;
    }
    std::vector<nlohmann::json> linesOf(pid_t pid) {
        // A file belongs to the process whose pid stands in its probe_ready line. The event is
        // compared first because the other lines need not have a pid, and reading a missing key of
        // a const JSON object is not allowed.
        for (auto& [path, lines] : logFiles())
            for (const auto& line : lines)
                if (line.value("event", "") == "probe_ready" && line["pid"] == pid) return lines;
        return {};
    }
    // The pids come in the order of the log file paths, which need not be the order in which the
    // processes started.
    std::vector<pid_t> probePids() {
        std::vector<pid_t> pids;
        for (auto& [path, lines] : logFiles())
            for (const auto& line : lines)
                if (line.value("event", "") == "probe_ready")
                    pids.push_back(line["pid"].get<pid_t>());
        return pids;
    }
    static bool has(const std::vector<nlohmann::json>& lines, std::string_view event) {
        for (const auto& line : lines)
            if (line.value("event", "") == event) return true;
        return false;
    }

    void connectPhone() {
        phone = PhoneSimulator::make(
            PhoneSimulator::Identity{},
            {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", port});
        phone->connect();
        ASSERT_TRUE(phone->waitUntil(
            [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }));
        // The hello may go out only once the control connection is ready; the stream configuration
        // that comes back is the sign that the probe admitted the phone.
        phone->sendHello();
        ASSERT_TRUE(phone->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }));
    }
    bool phoneTold(std::string_view reason) {
        return phone->waitUntil(
            [reason](const PhoneSimulator::Observed& o) {
                // All messages received so far are searched, so a disconnect that arrived before
                // this call counts too. The kind is checked before the payload is read as a
                // disconnect.
                for (const auto& m : o.messages)
                    if (m.kind() == ControlMessage::Kind::disconnect &&
                        m.payload<DisconnectMessage>().reason == reason)
                        return true;
                return false;
            },
            60s);
    }
    // SIGTERM: the process ends with 0, its last lines close the run, nothing is left behind.
    void quitCleanly(pid_t pid) {
        kill(pid, SIGTERM);
        // The exit is awaited before the log is read, so the last two lines are final.
        const auto status = exitOf(pid, 60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        const auto lines = linesOf(pid);
        // With fewer than two lines the index `size() - 2` below would wrap around, so this check
        // must stop the helper.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].value("event", ""), "serve_result");
        EXPECT_EQ(lines.back().value("event", ""), "app_quit");
        EXPECT_FALSE(listening(port));
        // The count must be back to one monitor; a virtual display left behind would raise it.
        const auto monitors = runXTool(server->displayName(), {"xrandr", "--listmonitors"});
        EXPECT_NE(monitors.find("Monitors: 1"), std::string::npos) << monitors;
    }

    TemporaryDirectory folder;
    std::uint16_t port = 0;
    // Pids that were started or adopted here and not yet reaped; exitOf takes them out.
    std::vector<pid_t> started;
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::shared_ptr<PhoneSimulator> phone;
};

TEST_P(LifecycleProcessX, RelaunchWhileAPhoneStreamsHandsOverToANewProcess) {
    const pid_t first = spawnProbe(DUVELA_LIFECYCLE_PROBE);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventuallyTrue([&] { return listening(port); }, 60s));
    connectPhone();

    kill(first, SIGUSR1);
    EXPECT_TRUE(phoneTold("macRelaunch"));
    const auto status = exitOf(first, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The new copy accepts by itself (its run log says why, below); how soon depends on the
    // machine's load, so the wait is bounded only against a hang and its length is recorded.
    const auto exitedAt = Clock::now();
    // The first process has been reaped by now, so a listener on this port can only come from its
    // successor.
    ASSERT_TRUE(eventuallyTrue([&] { return listening(port); }, 60s));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exitedAt);
    RecordProperty("relaunch_listening_ms", static_cast<int>(took.count()));

    // The probe logs probe_ready before it builds its model, so a copy that already listens has
    // its line in the log.
    const auto pids = probePids();
    ASSERT_EQ(pids.size(), 2u);
    const pid_t second = pids[0] == first ? pids[1] : pids[0];
    // This pid was not spawned by spawnProbe, so it is added by hand; otherwise a failure below
    // would leave the process running.
    started.push_back(second);
    const auto firstLines = linesOf(first);
    EXPECT_TRUE(has(firstLines, "app_relaunch_opened"));
    EXPECT_EQ(firstLines.back().value("event", ""), "app_quit");
    EXPECT_TRUE(has(linesOf(second), "accept_after_relaunch"));
    quitCleanly(second);
}

TEST_P(LifecycleProcessX, ARelaunchThatCannotStartLeavesTheOldProcessAccepting) {
    // /bin/false exits at once without reporting ready, so the relaunch fails and the old process
    // keeps its claim.
    const pid_t first = spawnProbe("/bin/false");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventuallyTrue([&] { return listening(port); }, 60s));
    kill(first, SIGUSR1);
    ASSERT_TRUE(eventuallyTrue([&] { return has(linesOf(first), "app_relaunch_failed"); }, 60s));
    EXPECT_TRUE(eventuallyTrue([&] { return listening(port); }, 60s));
    // A zero limit polls once; no status means the old process is still running.
    EXPECT_FALSE(exitOf(first, 0ms).has_value());
    EXPECT_EQ(probePids().size(), 1u);
    quitCleanly(first);
}

INSTANTIATE_TEST_SUITE_P(Servers, LifecycleProcessX,
                         ::testing::ValuesIn(testing::installedXKinds()), testing::xKindTestName);
// With no X server installed the value list is empty, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LifecycleProcessX);

}  // namespace
}  // namespace duvela::testing
