// `duvela_lifecycle_probe <folder> <port> [arguments...]`: the application model without windows,
// on the real engine and the X display named by $DISPLAY, for tests that need whole processes: it
// waits its turn as the single running copy, tells a copy that relaunched it that it runs, starts
// accepting as the launch sequence decides, relaunches itself on SIGUSR1 (the program named by
// $DUVELA_PROBE_RELAUNCH_TARGET, itself by default) and quits on SIGINT or SIGTERM. Settings,
// single-instance claim and run log live in <folder>. It admits the phone simulator's paired test
// identity only.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Model/MacAppModel.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Instance/LinuxSingleInstance.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "app/LinuxEngineServices.h"
#include "app/StopSignals.h"
#include "tests/support/CodecLeakSuppression.h"

namespace {

using namespace duvela;

int fail(const std::string& text) {
    std::fprintf(stderr, "probe: %s\n", text.c_str());
    return 1;
}

// The phone simulator's default identity (tests/support/phone).
constexpr std::string_view testDeviceID = "7F1C2B9E-PHONE-ONE";
const Bytes testLinkSecret = Bytes(32, 0x5A);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: duvela_lifecycle_probe <folder> <port> [arguments...]");
    const std::filesystem::path folder = argv[1];
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    std::vector<std::string> arguments(argv + 3, argv + argc);

    // SIGUSR1 asks for a relaunch; blocked before any thread exists, read from a descriptor.
    sigset_t relaunchSignal;
    sigemptyset(&relaunchSignal);
    sigaddset(&relaunchSignal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &relaunchSignal, nullptr);
    const int relaunchFD = signalfd(-1, &relaunchSignal, SFD_CLOEXEC | SFD_NONBLOCK);
    if (relaunchFD < 0) return fail("no signal descriptor");

    auto watched = StopSignals::watch(std::chrono::milliseconds(300));
    if (!watched) return fail(watched.error());
    StopSignals& stopSignals = **watched;

    auto main = std::make_shared<platform::AsioMainQueue>();
    std::error_code ignored;
    std::filesystem::create_directories(folder / "runtime", ignored);
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all, ignored);
    // The single running copy: the copy that relaunched this one passes its claim over, with no
    // moment in which a third copy could take it; any other copy that holds it is waited out.
    auto instance = std::make_unique<platform::LinuxSingleInstance>(folder / "runtime",
                                                                    "duvela-probe", *main, nullptr);
    const auto starter = NewInstance::startedBy();
    for (int attempt = 0;; ++attempt) {
        auto claimed = instance->claim();
        if (!claimed) return fail(claimed.error().description());
        if (!*claimed) break;
        if (starter && (*claimed)->pid == *starter) {
            if (auto taken = instance->takeOver(**claimed); !taken)
                return fail("the claim was not passed over: " + taken.error().description());
            break;
        }
        if (attempt > 500) return fail("the other copy did not end");
        if (instance->isTerminated(**claimed)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    NewInstance::reportReady();

    auto logger =
        RunLogger::create(folder / "log", RunLogger::applicationName, false, RunLogger::Rotation{});
    if (!logger) return fail("no run log");
    (*logger)->log("probe_ready", {{"pid", static_cast<std::int64_t>(getpid())}});
    auto opened = platform::LinuxX11Display::open("");
    if (!opened) return fail("no X display");
    std::shared_ptr<platform::LinuxX11Display> x = *opened;
    auto settingsFile = platform::FileSettingsStore::open(folder / "settings.json");
    if (!settingsFile) return fail("no settings");
    auto built =
        LinuxEngineServices::open({.main = main, .x = x, .logger = *logger, .systemBuses = false});
    if (!built) return fail(built.error());
    std::optional<LinuxEngineServices> engineServices = std::move(*built);

    MacAppModel::Services services;
    services.main = main;
    services.settings = settingsFile->store;
    services.acceptPort = port;
    services.arguments = arguments;
    services.screenCaptureGranted = [] { return true; };
    services.makeLogger = [l = *logger] { return l; };
    services.engineOptions = [] {
        EngineOptions options;
        options.linkSecrets = {testLinkSecret};
        options.deviceVerifier = [](const std::string& device) {
            return device == testDeviceID ? DeviceLookup::known(testLinkSecret)
                                          : DeviceLookup::unknown();
        };
        options.fps = 30;
        options.initialPreset = {400, 300};
        return options;
    };
    services.makeEngine = engineServices->maker();
    const char* target = std::getenv("DUVELA_PROBE_RELAUNCH_TARGET");
    std::vector<std::string> again = {folder.string(), std::to_string(port)};
    again.insert(again.end(), arguments.begin(), arguments.end());
    // The new copy takes the claim over from this one; a start that failed ends the offer and
    // keeps the claim here.
    services.openNewInstance = [main, program = std::string(target ? target : argv[0]), again,
                                &instance](NewInstance::Done done) {
        instance->offerToChild();
        NewInstance::open(main, program, again, NewInstance::readyLimit,
                          [&instance, done](bool opened, std::optional<std::string> error) {
                              if (!opened) (void)instance->keepClaim();
                              done(opened, std::move(error));
                          });
    };
    services.terminate = [main] { main->stop(); };

    std::shared_ptr<MacAppModel> model;
    std::unique_ptr<platform::DescriptorWatch> relaunchWatch;
    main->post([&] {
        model = MacAppModel::make(services, std::nullopt);
        model->finishLaunching();
        relaunchWatch = main->watchReadable(relaunchFD, [&] {
            signalfd_siginfo info;
            while (read(relaunchFD, &info, sizeof info) == sizeof info) {
            }
            model->set(&ModelState::relaunching, true);
            model->set(&ModelState::relaunchFailed, false);
            model->relaunch();
        });
    });
    stopSignals.running([main, &model] {
        main->post([main, &model] {
            if (!model) return main->stop();
            model->prepareQuitForSwitch();
            model->stopAccepting(true, model->state().quitReason, [main] { main->stop(); });
        });
    });
    main->run();
    relaunchWatch.reset();
    model.reset();
    engineServices.reset();
    close(relaunchFD);
    return 0;
}
