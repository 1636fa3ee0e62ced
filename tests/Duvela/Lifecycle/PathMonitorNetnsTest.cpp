// The launch's path monitor in a network namespace of the test's own: a veth pair comes and goes,
// each change of the path's summary is logged once, and the address list follows. Interface kinds
// come from a fixture sysfs tree in which vtest0 is a wired device and docker0 a bridge.
#include <sched.h>

#include "Duvela/Lifecycle/LocalAddresses.h"
#include "Platform/NetworkPath/LinuxNetworkPathMonitor.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/Duvela/Lifecycle/LifecycleRig.h"
#include "tests/support/PrivateMounts.h"

namespace duvela::testing {
namespace {

// Gives an empty string on success and otherwise a message naming the subcommand: once the
// program's path is inserted in front, index 1 is the first argument passed, so a failing `link
// add` reads "ip link failed". At least one argument is needed, or `at(1)` throws on the failure
// path.
std::string ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    options.timeoutNs = 20'000'000'000;
    if (runner.run(arguments, options).exitedCleanly()) return "";
    return "ip " + arguments.at(1) + " failed";
}

TEST(PathMonitor, FollowsTheNetworkInANamespace) {
    TemporaryDirectory sys;
    std::filesystem::create_directories(sys.path() / "vtest0" / "device");
    std::filesystem::create_directories(sys.path() / "docker0" / "bridge");
    TemporaryDirectory logs;

    // The body reports through its returned string instead of test macros: empty means passed, a
    // "skip:" prefix means the machine cannot run it, and anything else is the failure. The checks
    // at the end sort these out.
    const auto run = runWithPrivateMounts([&]() -> std::string {
        // Comes before the queue and the monitors are created, because a socket belongs to the
        // network namespace in which it was opened; one opened earlier would follow the host's
        // network.
        if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace";
        auto main = std::make_shared<platform::AsioMainQueue>();
        auto logger = *RunLogger::create(logs.path(), "duvela-mac", false, {});
        // A second reader beside the model's own monitor, used to fetch the path on demand for the
        // address list and for the direct check further down.
        const platform::LinuxNetworkPathMonitor reader(*main, sys.path());
        MacAppModel::Services services;
        services.main = main;
        services.settings = std::make_shared<platform::MemorySettingsStore>();
        services.makeLogger = [logger] { return logger; };
        services.makePathMonitor = [&] {
            return std::make_unique<platform::LinuxNetworkPathMonitor>(*main, sys.path());
        };
        services.localAddresses = [&] {
            const auto path = reader.read();
            return path ? LocalAddresses::of(*path) : std::vector<LocalAddress>{};
        };
        auto model = MacAppModel::make(std::move(services), std::nullopt);
        model->finishLaunching();
        const auto pumpUntil = [&](const std::function<bool()>& condition) {
            return main->pumpUntil(condition, 20'000'000'000);
        };
        // The path before any change is logged first, which gives the later comparisons a starting
        // line.
        if (!pumpUntil([&] { return logLines(*logger, "path_changed").size() == 1; }))
            return "the first path was not logged";

        // Both names are ends of one veth pair; only the fixture tree makes one look wired and the
        // other a bridge. Failing here skips the test, while a failure in the later steps counts
        // as an error.
        if (!ip({"link", "add", "vtest0", "type", "veth", "peer", "name", "docker0"}).empty())
            return "skip: no veth pair can be made";
        // All four commands run, left to right, before the loop looks at the first result. The
        // bridge gets its address first, so the wired one leading the list is not just the order
        // of setup.
        for (const auto& step :
             {ip({"addr", "add", "10.9.0.1/24", "dev", "docker0"}),
              ip({"addr", "add", "10.8.0.1/24", "dev", "vtest0"}),
              ip({"link", "set", "docker0", "up"}), ip({"link", "set", "vtest0", "up"})})
            if (!step.empty()) return step;
        // The bridge is offered too, after the wired address.
        if (!pumpUntil([&] {
                // `acceptPort` is left unset in this test, so 47123 is the port the model uses by
                // default.
                const auto& a = model->state().addresses;
                return a.size() == 2 && a[0].interface == "vtest0" &&
                       a[0].kind == LocalAddress::Kind::wired && a[0].port == 47123 &&
                       a[1].interface == "docker0" && a[1].kind == LocalAddress::Kind::other;
            }))
            return "the wired address did not arrive before the bridge";
        // The same order is checked on the list built straight from the path, without the model in
        // between.
        const auto listed = LocalAddresses::of(*reader.read());
        if (listed.size() != 2 || listed.front().interface != "vtest0" ||
            listed.back().interface != "docker0")
            return "the bridge was not listed last";

        // Deleting one end of a veth pair removes its peer too, so both addresses must go.
        if (const auto step = ip({"link", "del", "vtest0"}); !step.empty()) return step;
        if (!pumpUntil([&] { return model->state().addresses.empty(); }))
            return "the removed addresses stayed";
        // The address list and the log are awaited separately, so neither is assumed to be up to
        // date when the other is.
        if (!pumpUntil([&] {
                const auto lines = logLines(*logger, "path_changed");
                return lines.back()["status"] == "unsatisfied" && lines.back()["wired"] == "0";
            }))
            return "the last path was not logged";
        // Once per change: no two lines in a row tell the same summary.
        const auto lines = logLines(*logger, "path_changed");
        // At least three states are expected: before the pair, with it, and after its removal.
        if (lines.size() < 3) return "too few path changes logged";
        // Only neighbours are compared, since the path may rightly return to an earlier summary.
        // The timestamp is dropped first, as it would make equal summaries look different.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto a = lines[i - 1];
            auto b = lines[i];
            a.erase("ts");
            b.erase("ts");
            if (a == b) return "a summary was logged twice";
        }
        // The model goes first, while the queue, reader and fixture tree that its callbacks refer
        // to still exist.
        model.reset();
        return "";
    });
    if (!run.available || run.failure.starts_with("skip:"))
        GTEST_SKIP() << (run.available ? run.failure : "no namespace can be made here");
    EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace duvela::testing
