// The tray application's cost to the user: from the start to listening for phones, the CPU it
// uses while it listens with no phone (DUVELA_BENCH_IDLE_SECONDS, 60 by default) and its resident
// memory then, on an X server of the benchmark's own; and the panel's opening from the tray, from
// the click to its first paint on that server.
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

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <optional>

#include "Duvela/Demo/DemoScenes.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/QtLoop/QtMainQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "app/AppAssembly.h"
#include "app/TrayIcon.h"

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

// Sees, for the whole application, the panel's window being shown and the first paint of any of
// its widgets. The panel is covered by its scroll area and content, so Qt never sends the panel
// itself a paint event, on an X server or offscreen: a watch on the panel alone sees nothing.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(std::function<QWidget*()> panel) : panel_(std::move(panel)) {}
    std::optional<Clock::time_point> shown;
    std::optional<Clock::time_point> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        const auto type = event->type();
        if (type != QEvent::Show && type != QEvent::Paint) return false;
        QWidget* panel = panel_();
        auto* widget = static_cast<QWidget*>(watched);
        if (!panel || widget->window() != panel) return false;
        if (type == QEvent::Show && widget == panel && !shown) shown = Clock::now();
        if (type == QEvent::Paint && !painted) painted = Clock::now();
        return false;
    }

  private:
    std::function<QWidget*()> panel_;
};

double medianOf(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The panel the program's tray opens, made by the program's assembly for a listening run, on the
// benchmark's X server without a window manager: the click's whole work (the panel made, placed,
// shown) until Qt first paints it, and the part from show() on.
void BM_PanelOpenToFirstPaint(benchmark::State& state) {
    auto main = std::make_shared<platform::QtMainQueue>();
    AppAssembly assembly(AppAssembly::Config{
        .main = main,
        .settings = std::make_shared<platform::MemorySettingsStore>(),
        .logger = nullptr,
        .keychain = nullptr,
        .engineServices = std::nullopt,
        .arguments = {},
        .program = DUVELA_PROGRAM,
        .demo = std::string("listening"),
        .demoScreenHeight = std::nullopt,
        .quit = [] {},
        .shuttingDown = [] { return false; },
        .offerInstance = [] {},
        .keepInstance = [] {},
        .motion = nullptr,
    });
    DemoScenes::apply("listening", *assembly.model());
    TrayIcon tray(assembly.model(), [&assembly] { return assembly.makePanel(); });
    std::vector<double> opens;
    std::vector<double> shows;
    for (auto _ : state) {
        FirstPaint watch([&tray] { return static_cast<QWidget*>(tray.panel()); });
        qApp->installEventFilter(&watch);
        const auto click = Clock::now();
        tray.openPanel();
        while (!watch.painted && Clock::now() - click < std::chrono::seconds(5))
            QApplication::processEvents();
        qApp->removeEventFilter(&watch);
        if (!watch.shown || !watch.painted) {
            state.SkipWithError("the panel was not painted within 5 s");
            break;
        }
        opens.push_back(std::chrono::duration<double, std::milli>(*watch.painted - click).count());
        shows.push_back(
            std::chrono::duration<double, std::milli>(*watch.painted - *watch.shown).count());
        tray.openPanel();  // a second click closes it
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    if (opens.empty()) return;
    state.counters["open_to_paint_median_ms"] = medianOf(opens);
    state.counters["open_to_paint_max_ms"] = std::ranges::max(opens);
    state.counters["show_to_paint_median_ms"] = medianOf(shows);
}
BENCHMARK(BM_PanelOpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    auto started = platform::EmbeddedXServer::start({});
    if (!started) {
        std::fprintf(stderr, "bench_shell: no X server: %s\n", started.error().c_str());
        return 1;
    }
    server = started->get();
    // The panel's windows go to the same server, as the program's go to the user's.
    setenv("DISPLAY", server->displayName().c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
