// `duvela`: shares an extra display with a paired phone. It opens the X display named by
// $DISPLAY, or starts an X server of its own when there is none, clears away the displays that
// killed copies left on it, loads the paired phones, their link secrets and the stored settings
// (settings file and Secret Service), builds the display share engine on the real services and
// runs the main loop until SIGINT or SIGTERM, then stops the engine and lets every display,
// capture and socket go before it exits. A signal during the start-up ends it as promptly, with
// what it had made let go.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaCommon/KeychainStore.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Trust/DeviceSecretCache.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Settings/FileSettingsStore.h"
#include "app/ConsoleStatus.h"
#include "app/HostVersion.h"
#include "app/LinuxEngineServices.h"
#include "app/StopSignals.h"
#include "app/StoredSettings.h"

namespace {

using namespace duvela;

// The application's identifier, ahead of the pairing service's suffix in the Secret Service.
constexpr std::string_view applicationIdentifier = "app.duvela";

int fail(const std::string& text) {
    std::fprintf(stderr, "duvela: %s\n", text.c_str());
    return 1;
}

// The paired phones and their link secrets as stored; empty when nothing is paired.
PairingRegistry::SecretsLoad pairedPhones(const platform::SettingsStore& settings,
                                          const KeychainStore& keychain) {
    const auto list = PairingRegistry::decodeList(settings.value("pairedDevices"));
    return PairingRegistry::loadSecrets(list, {}, keychain, false, ReferenceDate::now());
}

// A stop asked for during the start-up is answered once the step under way has ended; a step
// that takes longer than this is abandoned with the process.
constexpr std::chrono::milliseconds startupGrace{300};
constexpr std::uint16_t streamPort = 47123;

}  // namespace

int main() {
    auto watched =
        StopSignals::watch(startupGrace, [] { std::fprintf(stderr, "duvela: stopped\n"); });
    if (!watched) return fail("the stop signals cannot be watched: " + watched.error());
    StopSignals& stopSignals = **watched;
    const auto stopped = [] {
        std::fprintf(stderr, "duvela: stopped\n");
        return 0;
    };

    std::unique_ptr<platform::EmbeddedXServer> ownServer;
    std::optional<StopSignals::Cleanup> ownServerCleanup;
    std::string displayName;
    if (const char* named = std::getenv("DISPLAY"); !named || !*named) {
        auto started =
            platform::EmbeddedXServer::start({.kind = std::nullopt, .cancelled = [&stopSignals] {
                                                  return stopSignals.requested();
                                              }});
        if (stopSignals.requested()) return stopped();
        if (!started) return fail("no X display, and none could be started: " + started.error());
        ownServer = std::move(*started);
        ownServerCleanup.emplace(
            stopSignals.cleanUpOnAbandon([server = ownServer.get()] { server->stop(); }));
        displayName = ownServer->displayName();
        std::fprintf(stderr, "duvela: started an X server on %s\n", displayName.c_str());
    }
    auto opened = platform::LinuxX11Display::open(displayName);
    if (stopSignals.requested()) return stopped();
    if (!opened)
        return fail("the X display cannot be used: " +
                    std::string(platform::LinuxX11Display::description(opened.error())));
    std::shared_ptr<platform::LinuxX11Display> x = *opened;

    auto logger = RunLogger::create(RunLogger::defaultDirectory(), RunLogger::applicationName,
                                    false, RunLogger::Rotation{});
    if (!logger) return fail("the run log cannot be written");

    // A copy that was killed while a phone watched left its display on: it goes before anything
    // of this run is built, so the desktop is the user's own again.
    for (const auto& left : x->clearAbandonedDisplays())
        (*logger)->log("display_abandoned_removed",
                       {{"display", static_cast<std::int64_t>(left.id)},
                        {"name", LogText::clip(left.name, 64)}});

    // A settings file that cannot be used stops the start: read as "nothing paired", it would
    // lose the phones.
    auto settingsFile =
        platform::FileSettingsStore::open(platform::FileSettingsStore::defaultPath());
    if (stopSignals.requested()) return stopped();
    if (!settingsFile)
        return fail("the settings cannot be read: " + settingsFile.error().description());
    if (settingsFile->setAside)
        std::fprintf(
            stderr, "duvela: the settings file could not be read (%s); it was moved to %s\n",
            settingsFile->setAside->reason.c_str(), settingsFile->setAside->movedTo.c_str());
    const std::shared_ptr<platform::SettingsStore> settings = settingsFile->store;
    const auto stored = StoredSettings::read(*settings);

    const KeychainStore keychain(
        std::string(applicationIdentifier) + std::string(KeychainStore::pairingServiceSuffix),
        KeychainStore::Accessibility::afterFirstUnlock);
    const auto paired = pairedPhones(*settings, keychain);
    if (stopSignals.requested()) return stopped();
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
    options.tcpPort = streamPort;
    options.udpPort = streamPort;
    options.bonjourName = std::nullopt;
    options = stored.applied(std::move(options), !paired.secrets.empty());

    auto main = std::make_shared<platform::AsioMainQueue>();
    auto built = LinuxEngineServices::open({.main = main, .x = x, .logger = *logger});
    if (!built) return fail(built.error());
    if (stopSignals.requested()) return stopped();
    std::fprintf(stderr, "duvela: encoding %s (%s)\n",
                 std::string(rawValue(built->codec.codec)).c_str(), built->codec.why.c_str());
    built->services.inputOptions.keyboardPostToPid = stored.keyboardPostToPid;
    built->services.shortVersion = HostVersion::shortVersion();
    built->services.buildVersion = HostVersion::build();
    auto made = built->maker()(options, *logger);
    if (!made) return fail(made.error().description());
    auto engine = *made;
    auto settingsNow = engine->state().settings;
    settingsNow.keepDisplayAwake = stored.keepDisplayAwake;
    engine->apply(settingsNow, SettingsCause::user);
    auto status = std::make_shared<ConsoleStatus>(streamPort);
    const auto report = [engine = std::weak_ptr(engine), status] {
        auto e = engine.lock();
        if (!e) return;
        const auto state = e->state();
        for (const auto& line : status->update(state.phase.logName(), state.port))
            std::fprintf(stderr, "duvela: %s\n", line.c_str());
    };
    engine->addObserver({.changed = report, .receiverUnpaired = nullptr});

    if (auto started = engine->start(); !started)
        return fail(paired.secrets.empty() ? "no phone is paired yet"
                                           : started.error().description());
    report();

    // From here a signal stops the engine; the loop ends once everything is let go.
    stopSignals.running([main, engine = std::weak_ptr(engine)] {
        main->post([main, engine] {
            auto e = engine.lock();
            if (e)
                e->stop("macStopped", [main] { main->stop(); });
            else
                main->stop();
        });
    });
    main->run();
    engine.reset();
    return 0;
}
