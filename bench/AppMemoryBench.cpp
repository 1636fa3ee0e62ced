// What the application costs in memory beyond its engine: `duvela` as a user runs it, streaming a
// 1920 x 1080 display to a simulated phone on loopback while a client changes what that display
// shows far more often than it refreshes, against the engine alone on the same services
// (duvela_engine_alone) doing the same work for the same phone. Each process runs on an X server of
// its own and the two take turns (DUVELA_BENCH_MEMORY_ROUNDS rounds, 3 by default).
// Three measures, each as both medians and the median of the rounds' ratios:
// - the peak resident memory over the whole run from the start (VmHWM), the one the target holds;
// - the peak once the display has the phone's size (VmHWM reset when it has);
// - the footprint: the most, sampled every 20 ms from the start, of every resident page but the
//   clean pages of files, which are shared with every other program of the same libraries and
//   which the machine drops and reads again when it needs the memory.
// Also printed: each process's threads, its anonymous and file-backed memory at the end of the
// stream, and file by file where the application's resident memory exceeds the engine's.
// DUVELA_BENCH_MEMORY_MAPS names a folder for each process's memory map, thread names, run log,
// and resident memory and footprint every 20 ms.
//
// Measured (Release, a display of 1866x1050 for a 1920x1080 phone; medians of 7 rounds, MiB):
//                              duvela / engine alone  ratio
//   peak from the start        122.5 /  96.6          1.27   (target 1.08)
//   peak at the phone's size   119.6 /  96.5          1.24
//   footprint                   72.1 /  66.8          1.08
// Before the encoder of the display's first size was ended ahead of its successor: 134.8 / 111.6
// (1.21), 134.6 / 111.6, 84.1 / 81.6. Both programs lost that spike; the application's extra
// stayed about 25 MiB, so its ratio rose as the engine's figure fell. Round to round, the peak
// from the start still varies by up to 20 MiB.
// The engine alone is set up as the program sets up its engine: one heap for all threads, and the
// options of the default settings. Opening libcurl only for the update's downloads took 3.2 MiB
// of file pages off the program (5 rounds before and after, with the engine alone then on a heap
// per thread and the engine's default options: 1.28 and 1.21, footprint 1.08 and 1.04).
// 1.08 is out of reach with Qt in the process: the application's resident memory exceeds the
// engine's by about 23 MiB, against the 8 the target allows. 20.6 are pages of files the engine
// alone does not map: Qt's libraries (Gui 4.4, Core 3.4, Widgets 3.4, D-Bus 0.7, xcb 0.6) and
// what they load with them (ICU 1.1, GL 0.8, xkb 0.3), relocated and read at the start; the
// program's own code beyond the engine's (2.9: both programs are almost wholly resident, the
// kernel maps a file's pages around each one touched); GLib's GIO, libsecret and libgcrypt as the
// keyring and the desktop's settings use them (2.5). The anonymous rest (2.5 to 7.5 MiB at the
// end of a round) is the libraries' relocated pages and the application's own allocations, under
// 1.5 MiB at the peak (heaptrack). The footprint leaves the shared pages of files out.
//
// The application reads its phone's secret from the keyring: the program runs itself again under
// scripts/with-secret-service, a D-Bus session and a keyring of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaMacCore/Trust/ReferenceDate.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11DisplayMap.h"
#include "Platform/Net/Connection.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "Platform/X11/LinuxX11Connection.h"
#include "bench/BenchPhone.h"
#include "bench/DisplayPainter.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace {

using namespace duvela;
using namespace std::chrono_literals;

constexpr auto streamingFor = 10s;
const std::string keyringService = "app.duvela" + std::string(KeychainStore::pairingServiceSuffix);

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "Name:   123 kB" field of a /proc file, in MiB; a count when the field has no unit.
double procField(const std::string& text, std::string_view name) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            const double value = std::atof(line.c_str() + name.size() + 1);
            return line.ends_with("kB") ? value / 1024.0 : value;
        }
    return 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Sample {
    double peakMiB = 0;        // VmHWM over the whole run, from the start
    double startPeakMiB = 0;   // VmHWM from the start until the display has the phone's size
    double streamPeakMiB = 0;  // VmHWM while it streams at the phone's size
    double footprintMiB = 0;   // the most of every page but clean pages of files, over the run
    double threads = 0;
    double anonymousMiB = 0;
    double fileMiB = 0;
    std::string size;  // of the display streamed
    std::string failure;
    std::map<std::string, double> residentByFile;  // MiB at the end; "[anonymous]" for the rest
};

// The resident memory of each mapped file (by its name; the programs themselves as one) and of
// all anonymous memory together, from /proc/PID/smaps.
std::map<std::string, double> residentByFile(const std::string& smaps, const std::string& program) {
    std::map<std::string, double> out;
    std::istringstream lines(smaps);
    std::string name;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode   path"
            std::istringstream fields(line);
            std::string skip, path;
            for (int i = 0; i < 5; ++i) fields >> skip;
            std::getline(fields >> std::ws, path);
            if (path.empty() || path.starts_with('['))
                name = "[anonymous]";
            else if (path == program)
                name = "(the program)";
            else
                name = std::filesystem::path(path).filename().string();
        } else if (line.starts_with("Rss:")) {
            out[name] += std::atof(line.c_str() + 4) / 1024.0;
        }
    }
    return out;
}

// Every resident page but the clean pages of files: what the process holds that no other program
// shares and the machine cannot drop. Dirty pages of files are counted as the process's own, so
// the programs' own files are written back before the runs (see `settle`).
double footprint(const std::string& rollup) {
    return procField(rollup, "Private_Dirty") + procField(rollup, "Shared_Dirty");
}

// A program just linked has its pages still dirty in the page cache, where they would count as
// its own until the kernel writes them back.
void settle(const char* program) {
    const int fd = ::open(program, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

enum class Side { application, engineAlone };

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// One process of `side` on an X server of its own, streaming to one phone for `streamingFor`.
Sample measure(Side side) {
    Sample out;
    auto server = platform::EmbeddedXServer::start({.kind = platform::EmbeddedXServer::Kind::xvfb});
    if (!server) return out.failure = "no X server: " + server.error(), out;
    const std::string display = (*server)->displayName();
    testing::TemporaryDirectory home;
    const testing::PhoneSimulator::Identity who;

    if (side == Side::application) {
        auto opened =
            platform::FileSettingsStore::open(home.path() / "config" / "duvela" / "settings.json");
        auto list = PairingRegistry::encodeList(
            {PairedDevice(who.deviceID, who.clientName, "iPhone", ReferenceDate::now())});
        if (!opened || !list) return out.failure = "the settings cannot be written", out;
        (void)opened->store->set("pairedDevices", *list);
        (void)opened->store->set("pairingFormat", std::int64_t{2});
        // A returning user: no welcome, no first-connect windows.
        (void)opened->store->set("hasPairedOnce", true);
    }
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    testing::Program program(
        home.path(), display,
        side == Side::application
            ? testing::Program::Options{.arguments = {"--no-welcome"},
                                        .sessionBus = std::string(bus ? bus : "")}
            : testing::Program::Options{.arguments = {who.deviceID, hex(who.linkSecret)},
                                        .sessionBus = std::string(bus ? bus : ""),
                                        .program = DUVELA_ENGINE_ALONE});
    if (!program.started()) return out.failure = "the program did not start", out;
    const auto pid = std::to_string(program.pid());
    // From the start: the resident memory and the footprint every 20 ms.
    struct Point {
        double t, rss, footprint;
    };
    std::atomic<bool> sampling{true};
    std::vector<Point> timeline;
    std::thread sampler([&, t0 = std::chrono::steady_clock::now()] {
        while (sampling) {
            const double rss = procField(readFile("/proc/" + pid + "/status"), "VmRSS");
            const double own = footprint(readFile("/proc/" + pid + "/smaps_rollup"));
            timeline.push_back(
                {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rss,
                 own});
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto endSampling = [&] {
        if (!sampling.exchange(false)) return;
        sampler.join();
        for (const auto& p : timeline) out.footprintMiB = std::max(out.footprintMiB, p.footprint);
    };
    if (!program.awaitError("listening on port", 60s)) {
        endSampling();
        return out.failure = "the program never listened: " + program.errors(), out;
    }
    const auto errors = program.errors();
    const auto port = static_cast<std::uint16_t>(
        std::stoi(errors.substr(errors.find("listening on port ") + 18)));

    auto queue = platform::AsioSerialQueue::create("bench.phone");
    auto phone = testing::PhoneSimulator::make(
        who, {queue, platform::systemConnectionFactory(), "127.0.0.1", port});
    std::atomic<bool> ending{false};
    std::thread heartbeat;
    [&] {
        // A phone whose usable screen is 1920 x 1080 pixels at two pixels a point.
        DisplayGeometryMessage geometry;
        geometry.usableWidthPx = 1920;
        geometry.usableHeightPx = 1080;
        geometry.scale = 2.0;
        if (auto failed = bench::bringToStreaming(*phone, geometry, heartbeat, ending);
            !failed.empty())
            return void(out.failure = failed);
        // The display takes the phone's size; then its pixels are the one place that is not the
        // main display.
        std::this_thread::sleep_for(2s);
        std::optional<PixelRect> area;
        if (auto connection = platform::LinuxX11Connection::open(display))
            if (auto map = platform::LinuxX11DisplayMap::on(*connection))
                if (auto places = map->places())
                    for (const auto& p : *places)
                        if (!p.main) area = p.pixels;
        if (!area) return void(out.failure = "the virtual display is not on the server");
        out.size = std::to_string(area->width) + "x" + std::to_string(area->height);
        // The peak of the stream at the phone's size, not of the start: until the phone's
        // geometry arrives the display and its encoder have the engine's first size, and how
        // far that encoder gets before it is replaced depends on the two processes' timing.
        out.startPeakMiB = procField(readFile("/proc/" + pid + "/status"), "VmHWM");
        std::ofstream("/proc/" + pid + "/clear_refs") << "5";
        {
            DisplayPainter painter(display, *area, streamingFor + 30s);
            std::this_thread::sleep_for(streamingFor);
        }
        const auto status = readFile("/proc/" + pid + "/status");
        const auto rollup = readFile("/proc/" + pid + "/smaps_rollup");
        out.streamPeakMiB = procField(status, "VmHWM");
        out.peakMiB = std::max(out.startPeakMiB, out.streamPeakMiB);
        out.threads = procField(status, "Threads");
        out.anonymousMiB = procField(rollup, "Anonymous");
        out.fileMiB = procField(rollup, "Rss") - out.anonymousMiB;
        const auto smaps = readFile("/proc/" + pid + "/smaps");
        out.residentByFile =
            residentByFile(smaps, side == Side::application ? DUVELA_PROGRAM : DUVELA_ENGINE_ALONE);
        if (out.streamPeakMiB <= 0) out.failure = "the program ended while it streamed";
        // Where the memory is, mapping by mapping, for whoever looks into a figure.
        if (const char* folder = std::getenv("DUVELA_BENCH_MEMORY_MAPS")) {
            const auto name =
                std::string(side == Side::application ? "duvela" : "engine") + "-" + pid + ".smaps";
            std::ofstream(std::filesystem::path(folder) / name) << smaps;
            std::ofstream(std::filesystem::path(folder) / (name + ".threads")) << [&] {
                std::string names;
                for (const auto& task :
                     std::filesystem::directory_iterator("/proc/" + pid + "/task"))
                    names += readFile(task.path() / "comm");
                return names;
            }();
        }
    }();
    endSampling();
    if (const char* folder = std::getenv("DUVELA_BENCH_MEMORY_MAPS")) {
        std::ofstream file(
            std::filesystem::path(folder) /
            ((side == Side::application ? "duvela-" : "engine-") + pid + ".timeline"));
        for (const auto& p : timeline) file << p.t << " " << p.rss << " " << p.footprint << "\n";
    }
    ending = true;
    if (heartbeat.joinable()) heartbeat.join();
    phone->close();
    phone.reset();
    program.signal(SIGTERM);
    if (!program.waitFor(30s) && out.failure.empty()) out.failure = "the program did not stop";
    // And its run logs, for when in the run the memory went.
    if (const char* folder = std::getenv("DUVELA_BENCH_MEMORY_MAPS")) {
        std::error_code ignored;
        std::filesystem::copy(
            home.path() / "state" / "duvela" / "logs",
            std::filesystem::path(folder) /
                ((side == Side::application ? "duvela-" : "engine-") + pid + ".logs"),
            std::filesystem::copy_options::recursive, ignored);
    }
    return out;
}

void BM_ApplicationMemoryAgainstEngine(benchmark::State& state) {
    const char* roundsText = std::getenv("DUVELA_BENCH_MEMORY_ROUNDS");
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
    const testing::PhoneSimulator::Identity who;
    const KeychainStore keychain(keyringService, KeychainStore::Accessibility::afterFirstUnlock);
    if (!keychain.save(who.linkSecret, "device:" + who.deviceID))
        return state.SkipWithError("the keyring does not keep the phone's secret");

    settle(DUVELA_PROGRAM);
    settle(DUVELA_ENGINE_ALONE);

    std::vector<Sample> application;
    std::vector<Sample> engine;
    std::string failure;
    for (auto _ : state) {
        for (int round = 0; round < rounds && failure.empty(); ++round) {
            // Turns taken in both orders, so that neither side always runs on a warmer machine.
            const bool applicationFirst = round % 2 == 0;
            Sample a, e;
            if (applicationFirst) a = measure(Side::application);
            e = measure(Side::engineAlone);
            if (!applicationFirst) a = measure(Side::application);
            for (const auto* s : {&a, &e})
                if (!s->failure.empty()) failure = s->failure;
            if (!failure.empty()) break;
            std::printf(
                "round %d, streaming %s: peak duvela %.1f / engine %.1f MiB (before the phone's "
                "size %.1f / %.1f, at it %.1f / %.1f), footprint %.1f / %.1f MiB; at the end %.1f "
                "+ %.1f / %.1f + %.1f MiB anonymous + file, %g / %g threads\n",
                round + 1, a.size.c_str(), a.peakMiB, e.peakMiB, a.startPeakMiB, e.startPeakMiB,
                a.streamPeakMiB, e.streamPeakMiB, a.footprintMiB, e.footprintMiB, a.anonymousMiB,
                a.fileMiB, e.anonymousMiB, e.fileMiB, a.threads, e.threads);
            application.push_back(a);
            engine.push_back(e);
        }
    }
    (void)keychain.remove("device:" + who.deviceID);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());

    // Each metric: both medians and the median of the rounds' ratios.
    struct Metric {
        const char* name;
        double Sample::*field;
        double duvela, engine, ratio;
    };
    std::vector<Metric> metrics = {
        {"peak", &Sample::peakMiB, 0, 0, 0},
        {"stream_peak", &Sample::streamPeakMiB, 0, 0, 0},
        {"footprint", &Sample::footprintMiB, 0, 0, 0},
    };
    for (auto& m : metrics) {
        std::vector<double> a, e, r;
        for (std::size_t i = 0; i < application.size(); ++i) {
            a.push_back(application[i].*m.field);
            e.push_back(engine[i].*m.field);
            r.push_back(a.back() / e.back());
        }
        m.duvela = median(a);
        m.engine = median(e);
        m.ratio = median(r);
        state.counters[std::string("duvela_") + m.name + "_mib"] = m.duvela;
        state.counters[std::string("engine_") + m.name + "_mib"] = m.engine;
        state.counters[std::string(m.name) + "_ratio"] = m.ratio;
    }
    std::printf(
        "streaming %s (a phone of 1920x1080 usable pixels) for %lld s, medians of %zu rounds, "
        "duvela against the engine alone:\n"
        "  peak resident from the start   %6.1f / %6.1f MiB  ratio %.3f (target 1.08)\n"
        "  peak at the phone's size       %6.1f / %6.1f MiB  ratio %.3f\n"
        "  footprint (no clean file pages) %5.1f / %6.1f MiB  ratio %.3f\n",
        application.back().size.c_str(), static_cast<long long>(streamingFor.count()),
        application.size(), metrics[0].duvela, metrics[0].engine, metrics[0].ratio,
        metrics[1].duvela, metrics[1].engine, metrics[1].ratio, metrics[2].duvela,
        metrics[2].engine, metrics[2].ratio);
    // Where the difference is, file by file, in the last round.
    std::map<std::string, double> difference = application.back().residentByFile;
    for (const auto& [name, mib] : engine.back().residentByFile) difference[name] -= mib;
    std::vector<std::pair<double, std::string>> largest;
    for (const auto& [name, mib] : difference)
        if (mib >= 0.1 || mib <= -0.1) largest.emplace_back(mib, name);
    std::ranges::sort(largest, std::greater<>());
    std::printf("  resident at the end, duvela less the engine alone (MiB):");
    for (const auto& [mib, name] : largest) std::printf(" %s %+.2f;", name.c_str(), mib);
    std::printf("\n");
}
BENCHMARK(BM_ApplicationMemoryAgainstEngine)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::mainInPrivateSecretService(argc, argv, "bench_app_memory", DUVELA_SOURCE_DIR,
                                             [](int count, char** values) {
                                                 benchmark::Initialize(&count, values);
                                                 benchmark::RunSpecifiedBenchmarks();
                                                 benchmark::Shutdown();
                                                 return 0;
                                             });
}
