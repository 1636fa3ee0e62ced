// The tray application's cost to the user: from the start to listening for phones, the CPU it
// uses while it listens with no phone (DUVELA_BENCH_IDLE_SECONDS, 60 by default) and its resident
// memory then, on an X server of the benchmark's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Display/EmbeddedXServer.h"

namespace {

using namespace duvela;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// User plus system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields after the name, from the state (3rd): user time is the 14th, system the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The X server of the whole run: the program's and the panel's.
platform::EmbeddedXServer* server = nullptr;

void BM_ShellIdle(benchmark::State& state) {
    if (!server) {
        state.SkipWithError("no X server");
        return;
    }
    const auto home =
        std::filesystem::temp_directory_path() / ("duvela-bench-shell-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    const char* idleText = std::getenv("DUVELA_BENCH_IDLE_SECONDS");
    const double idleSeconds = idleText ? std::atof(idleText) : 60.0;

    for (auto _ : state) {
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "DISPLAY=" + server->displayName(),
        };
        if (const char* path = std::getenv("PATH"))
            environment.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = DUVELA_PROGRAM;
        std::string noWelcome = "--no-welcome";
        char* argv[] = {program.data(), noWelcome.data(), nullptr};
        const auto errors = (home / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        const auto start = Clock::now();
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            state.SkipWithError("the program did not start");
            break;
        }
        bool listening = false;
        while (Clock::now() - start < std::chrono::seconds(60)) {
            if (readFile(errors).find("listening on port") != std::string::npos) {
                listening = true;
                break;
            }
            poll(nullptr, 0, 2);
        }
        const double toListening = std::chrono::duration<double>(Clock::now() - start).count();
        if (listening) {
            // Settled first: the launch's own work is not idle time.
            poll(nullptr, 0, 2000);
            const double before = cpuSeconds(pid);
            const auto idleStart = Clock::now();
            poll(nullptr, 0, static_cast<int>(idleSeconds * 1000));
            const double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
            state.counters["launch_to_listening_s"] = toListening;
            state.counters["idle_cpu_percent"] = 100.0 * (cpuSeconds(pid) - before) / wall;
            state.counters["idle_rss_mb"] = residentMB(pid);
        } else {
            state.SkipWithError("the program never listened");
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_ShellIdle)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    auto started = platform::EmbeddedXServer::start({});
    if (!started) {
        std::fprintf(stderr, "bench_shell: no X server: %s\n", started.error().c_str());
        return 1;
    }
    server = started->get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
