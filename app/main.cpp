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
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "app/LinuxEngineServices.h"

namespace {

using namespace duvela;

// The application's identifier, ahead of the pairing service's suffix in the Secret Service.
constexpr std::string_view applicationIdentifier = "app.duvela";

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela: %s\n", text.c_str());
    return 1;
}

// The paired phones and their link secrets as stored; empty when nothing is paired.
PairingRegistry::SecretsLoad pairedPhones(const KeychainStore& keychain) {
    auto opened = platform::FileSettingsStore::open(platform::FileSettingsStore::defaultPath());
    if (!opened) return {};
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
    const auto paired = pairedPhones(keychain);
    auto secrets = std::make_shared<DeviceSecretCache>(
        [&keychain](const std::string& id) { return keychain.loadIgnoringErrors("device:" + id); });
    std::set<std::string> listed;
    for (const auto& [id, secret] : paired.secrets) listed.insert(id);
    secrets->replaceAll(paired.secrets, listed, {});

    EngineOptions options;
    for (const auto& [id, secret] : paired.secrets) options.linkSecrets.push_back(secret);
    options.deviceVerifier = [secrets](const std::string& id) {
        auto secret = secrets->secret(id);
        return secret ? DeviceLookup::known(*secret) : DeviceLookup::unknown();
    };
    options.tcpPort = 47123;
    options.udpPort = 47123;
    options.bonjourName = std::nullopt;

    auto main = std::make_shared<platform::AsioMainQueue>();
    auto built = LinuxEngineServices::open({.main = main, .x = x, .logger = *logger});
    if (!built) return fail(built.error());
    std::fprintf(stderr, "duvela: encoding %s (%s)\n",
                 std::string(rawValue(built->codec.codec)).c_str(), built->codec.why.c_str());
    auto made = built->maker()(options, *logger);
    if (!made) return fail(made.error().description());
    auto engine = *made;
    engine->addObserver({.changed =
                             [engine = std::weak_ptr(engine)] {
                                 if (auto e = engine.lock())
                                     std::fprintf(stderr, "duvela: %s\n",
                                                  std::string(e->state().phase.logName()).c_str());
                             },
                         .receiverUnpaired = nullptr});

    if (auto started = engine->start(); !started)
        return fail(paired.secrets.empty() ? "no phone is paired yet"
                                           : started.error().description());
    if (auto port = engine->state().port)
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
