// Runs tests under an embedded X server of each kind installed on the machine. A suite derived
// from XServerTest starts one server per test (so every test sees a fresh desktop with a 1440 x
// 900 main display) and stops exactly that process afterwards. A kind that is installed but cannot
// start here (Xorg without the rights it needs) skips the test with the reason. A suite derived
// from XDisplayTest also holds a LinuxX11Display open on that server. Fixtures that cannot derive
// from them (another base, another parameter) start the same way with startXServer and
// openXDisplay.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"

namespace duvela::testing {

using XKind = platform::EmbeddedXServer::Kind;

inline std::vector<XKind> installedXKinds() {
    std::vector<XKind> kinds;
    for (auto k : {XKind::xorgDummy, XKind::xvfb})
        if (platform::EmbeddedXServer::isInstalled(k)) kinds.push_back(k);
    return kinds;
}

inline std::string xKindTestName(const ::testing::TestParamInfo<XKind>& info) {
    return info.param == XKind::xvfb ? "Xvfb" : "XorgDummy";
}

// Runs an X client program (xrandr, xdpyinfo) as a separate process on the given display and
// returns its standard output; bounded to 10 s.
inline std::string runXTool(const std::string& displayName, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string displayVar = "DISPLAY=" + displayName;
    char* envp[] = {displayVar.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[512];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            auto n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    close(fds[0]);
    return out;
}

// Starts an embedded X server of `kind` into `server`; skips the running test when that kind
// cannot start here (the caller checks IsSkipped()).
inline void startXServer(XKind kind, std::unique_ptr<platform::EmbeddedXServer>& server) {
    auto started = platform::EmbeddedXServer::start({.kind = kind});
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
}

// Opens a display connection on `server` into `x`.
inline void openXDisplay(const platform::EmbeddedXServer& server,
                         std::shared_ptr<platform::LinuxX11Display>& x) {
    auto opened = platform::LinuxX11Display::open(server.displayName());
    ASSERT_TRUE(opened) << platform::LinuxX11Display::description(opened.error());
    x = *opened;
}

// Adds the virtual display the capture and video tests draw on, 640 x 360 pixels at 60 Hz and
// one pixel per point, and reads its facts into `facts`.
inline void addSmallVirtualDisplay(platform::LinuxX11Display& x, const std::string& name,
                                   platform::DisplayFacts& facts) {
    auto id = x.createVirtualDisplay({.name = name,
                                      .maxPixelsWide = 640,
                                      .maxPixelsHigh = 640,
                                      .widthMillimeters = 150,
                                      .heightMillimeters = 85,
                                      .vendor = 31354,
                                      .product = 257,
                                      .serial = 1,
                                      .terminated = {}});
    ASSERT_TRUE(id);
    ASSERT_TRUE(x.applyVirtualDisplaySettings(*id, false, {{640, 360, 60.0}}));
    auto f = x.facts(*id);
    ASSERT_TRUE(f);
    facts = *f;
}

class XServerTest : public ::testing::TestWithParam<XKind> {
  protected:
    void SetUp() override { startXServer(GetParam(), server); }
    void TearDown() override { server.reset(); }

    std::unique_ptr<platform::EmbeddedXServer> server;
};

class XDisplayTest : public XServerTest {
  protected:
    void SetUp() override {
        XServerTest::SetUp();
        if (IsSkipped()) return;
        openXDisplay(*server, x);
    }
    // Whatever else holds the X connection must be gone before this runs.
    void TearDown() override {
        x.reset();
        XServerTest::TearDown();
    }

    std::shared_ptr<platform::LinuxX11Display> x;
};

}  // namespace duvela::testing
