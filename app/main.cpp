// `duvela`: shares an extra display with a paired phone. It opens the X display named by
// $DISPLAY, or starts an X server of its own when there is none, loads the paired phones and their
// link secrets (settings file and Secret Service), builds the display share engine on the real
// services and runs the main loop until SIGINT or SIGTERM, then stops the engine and lets every
// display, capture and socket go before it exits.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxLogindSessionEvents.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Power/LinuxPowerProfiles.h"
#include "Platform/Power/LinuxProcessActivities.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/Settings/FileSettingsStore.h"

namespace {

using namespace duvela;

// The application's identifier, ahead of the pairing service's suffix in the Secret Service.
constexpr std::string_view applicationIdentifier = "app.duvela";

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela: %s\n", text.c_str());
    return 1;
}

// The paired phones and their link secrets as stored; empty when nothing is paired. A settings
// file that cannot be used is an error: read as "nothing paired", it would lose the phones.
std::expected<PairingRegistry::SecretsLoad, std::string> pairedPhones(
    const KeychainStore& keychain) {
    auto opened = platform::FileSettingsStore::open(platform::FileSettingsStore::defaultPath());
    if (!opened)
        return std::unexpected("the settings cannot be read: " + opened.error().description());
    if (opened->setAside)
        std::fprintf(stderr,
                     "duvela: the settings file could not be read (%s); it was moved to %s\n",
                     opened->setAside->reason.c_str(), opened->setAside->movedTo.c_str());
    const auto list = PairingRegistry::decodeList(opened->store->value("pairedDevices"));
    return PairingRegistry::loadSecrets(list, {}, keychain, false, ReferenceDate::now());
}

}  // namespace

int main() {
    // The signals end the loop through a descriptor, on the main thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return fail("signals");
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) return fail("signals");

    std::unique_ptr<platform::EmbeddedXServer> ownServer;
    std::string displayName;
    if (const char* named = std::getenv("DISPLAY"); !named || !*named) {
        auto started = platform::EmbeddedXServer::start({});
        if (!started) return fail("no X display, and none could be started: " + started.error());
        ownServer = std::move(*started);
        displayName = ownServer->displayName();
        std::fprintf(stderr, "duvela: started an X server on %s\n", displayName.c_str());
    }
    auto opened = platform::LinuxX11Display::open(displayName);
    if (!opened)
        return fail("the X display cannot be used: " +
                    std::string(platform::LinuxX11Display::description(opened.error())));
    std::shared_ptr<platform::LinuxX11Display> x = *opened;

    auto logger = RunLogger::create(RunLogger::defaultDirectory(), RunLogger::applicationName,
                                    false, RunLogger::Rotation{});
    if (!logger) return fail("the run log cannot be written");

    const KeychainStore keychain(
        std::string(applicationIdentifier) + std::string(KeychainStore::pairingServiceSuffix),
        KeychainStore::Accessibility::afterFirstUnlock);
    const auto load = pairedPhones(keychain);
    if (!load) return fail(load.error());
    const auto& paired = *load;
    auto secrets = std::make_shared<DeviceSecretCache>(
        [&keychain](const std::string& id) { return keychain.loadIgnoringErrors("device:" + id); });
    std::set<std::string> listed;
    for (const auto& [id, secret] : paired.secrets) listed.insert(id);
    secrets->replaceAll(paired.secrets, listed, {});

    DisplayShareEngine::Options options;
    for (const auto& [id, secret] : paired.secrets) options.linkSecrets.push_back(secret);
    options.deviceVerifier = [secrets](const std::string& id) {
        auto secret = secrets->secret(id);
        return secret ? StreamServer::DeviceLookup::known(*secret)
                      : StreamServer::DeviceLookup::unknown();
    };
    options.tcpPort = 47123;
    options.udpPort = 47123;
    options.bonjourName = std::nullopt;

    auto main = std::make_shared<platform::AsioMainQueue>();
    x->deliverEventsOn(main);
    platform::LinuxCaptureOptions captureOptions;
    captureOptions.displayName = x->displayName();
    auto capture = platform::makeLinuxCaptureService(captureOptions);
    if (!capture) return fail("the screen cannot be captured: " + capture.error().description);
    platform::LinuxXInputService::Options inputOptions;
    inputOptions.displayName = x->displayName();
    auto input = platform::LinuxXInputService::open(inputOptions);
    if (!input) return fail("input cannot be replayed: " + input.error());

    const auto termination = platform::AsioSerialQueue::create("duvela.termination");
    DisplayShareEngine::Services services;
    services.main = main;
    services.displays = x;
    services.makeProvider = [x, termination]() -> std::shared_ptr<VirtualDisplayProvider> {
        return std::make_shared<CGVirtualDisplayProvider>(x->runtime(), termination);
    };
    // Low power is the power-profiles daemon's "power-saver" profile, off without the daemon;
    // logind tells of sleep, wake and session switches. Both buses are read on the main loop.
    std::shared_ptr<platform::LinuxPowerProfiles> power = platform::LinuxPowerProfiles::open();
    const auto powerWatch =
        platform::DescriptorWatch::start(*main, power->fd(), [power] { power->process(); });
    services.power = power;
    std::vector<std::shared_ptr<platform::SessionEvents>> sessionSources{x};
    std::unique_ptr<platform::DescriptorWatch> logindWatch;
    if (auto logind = platform::LinuxLogindSessionEvents::open()) {
        std::shared_ptr<platform::LinuxLogindSessionEvents> events = std::move(*logind);
        logindWatch =
            platform::DescriptorWatch::start(*main, events->fd(), [events] { events->process(); });
        sessionSources.push_back(events);
    } else {
        std::fprintf(stderr, "duvela: no sleep or session events: %s\n", logind.error().c_str());
    }
    services.sessionEvents = std::make_shared<platform::MergedSessionEvents>(sessionSources);
    services.capture = *capture;
    services.input = *input;
    // The machine stays awake while a phone watches, and its displays wake at the phone's request,
    // through logind and the X server; without them the engine goes on without holding anything.
    std::shared_ptr<platform::LinuxProcessActivities> activities =
        platform::LinuxProcessActivities::open(
            {.busAddress = std::nullopt, .xDisplay = x->displayName()});
    services.activities = activities;
    services.displayWake = activities;
    auto made = DisplayShareEngine::make(options, *logger, services);
    if (!made) return fail(made.error().description());
    auto engine = *made;
    engine->onChange = [engine = std::weak_ptr(engine)] {
        if (auto e = engine.lock())
            std::fprintf(stderr, "duvela: %s\n", std::string(e->phase().logName()).c_str());
    };

    if (auto started = engine->start(); !started)
        return fail(paired.secrets.empty() ? "no phone is paired yet"
                                           : started.error().description());
    if (auto port = engine->listeningPort())
        std::fprintf(stderr, "duvela: listening on port %u\n", static_cast<unsigned>(*port));

    // A signal stops the engine; the loop ends once everything is let go.
    std::thread watcher([signals, main, engine] {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != sizeof info) return;
        main->post([main, engine] { engine->stop("macStopped", [main] { main->stop(); }); });
    });
    main->run();
    watcher.join();
    close(signals);
    engine.reset();
    return 0;
}
