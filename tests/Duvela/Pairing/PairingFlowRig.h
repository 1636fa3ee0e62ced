// A headless model on the manual queue with a fake engine, a settings store in memory, a run log
// in a temporary folder and the pairing flow over a keychain the test chooses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Pairing/PairingFlow.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/Settings/MemorySettingsStore.h"
#include "tests/DuvelaMacCore/Trust/FakeSecretStore.h"
#include "tests/support/FakeEngine.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::testing {

// A fixed start for the wall clock; the rig adds the manual queue's virtual time to it, so dates
// in a test do not depend on when it runs.
inline const MacAppModel::Date pairingT0 = MacAppModel::Date(std::chrono::seconds(1'790'000'000));

// Used in this order: seed the store, the keychain and the fields, call make(), then launch(). The
// services capture this rig by its address, so it must stay where it is and outlive any call into
// the model and the flow.
struct PairingRig {
    std::shared_ptr<platform::ManualMainQueue> main = std::make_shared<platform::ManualMainQueue>();
    std::shared_ptr<platform::MemorySettingsStore> store =
        std::make_shared<platform::MemorySettingsStore>();
    std::shared_ptr<FakeSecretStore> fake = std::make_shared<FakeSecretStore>();
    // The model and the flow are given this pointer, and make() copies it, so a test that wants
    // another store must set it before. The fake stays at hand for seeding and inspection.
    std::shared_ptr<PairingSecretStore> keychain = fake;
    // In the order they were made, so back() is the newest.
    std::vector<std::shared_ptr<FakeEngine>> engines;
    // Asked for at each call, so a test can change it in the middle of a run. None stands for a
    // machine whose fingerprint cannot be read.
    std::optional<std::string> fingerprint = std::string(64, 'a');
    int keysMade = 0;
    int idsMade = 0;
    TemporaryDirectory temp;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<MacAppModel> model;
    std::shared_ptr<PairingFlow> flow;
    // Pairing servers made by the flow; none may be made in a demo.
    int serversMade = 0;
    bool windowShown = true;
    // Firewall readings the model asked for; each answers at once.
    int firewallReads = 0;
    std::shared_ptr<platform::Queue> serverQueue;

    // Builds the logger, then the model, then the flow, which needs the model. With a demo name
    // the model starts with demo data. The reference returned belongs to the flow member, and a
    // second make() replaces it.
    PairingFlow& make(std::optional<std::string> demo = std::nullopt) {
        logger = *RunLogger::create(temp.path(), "duvela-mac", false, std::nullopt);
        MacAppModel::Services services;
        services.main = main;
        services.settings = store;
        // The wall clock moves with the manual queue: after 5 seconds of virtual time it reads
        // pairingT0 plus 5 seconds.
        services.wallNow = [this] { return pairingT0 + std::chrono::nanoseconds(main->nowNs()); };
        services.system.loginItemStatus = [] { return LoginItemStatus::notRegistered; };
        services.screenCaptureGranted = [] { return true; };
        services.pairingKeychain = keychain;
        // The model writes to the rig's own logger, so lines() and events() can read what it
        // logged.
        services.makeLogger = [this] { return logger; };
        services.makeEngine = [this](EngineOptions options, std::shared_ptr<RunLogger>)
            -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            // Each engine is kept by the rig as well, so a test can look at the commands it
            // received.
            auto engine = std::make_shared<FakeEngine>(options);
            engines.push_back(engine);
            return engine;
        };
        services.readFirewall = [this](const std::string&, const FirewallTarget&) {
            ++firewallReads;
            return FirewallState{};
        };
        // Background work runs at once on the caller's thread, so its result is there when the
        // call returns and no test has to wait for it.
        services.background = [](std::function<void()> work) { work(); };
        // The model wants a way to the flow before the flow exists. The slot is filled at the end
        // of make(), and it is weak so that the model's service does not keep the flow alive.
        auto flowSlot = std::make_shared<std::weak_ptr<PairingFlow>>();
        services.linkKeyStore = [flowSlot]() -> std::optional<LinkKeyKeeper::Store> {
            auto f = flowSlot->lock();
            // Until the slot is filled, and again once the flow is gone, there is no link key
            // store to give.
            if (!f) return std::nullopt;
            return f->linkKeyStore();
        };
        services.loadPairedDevices = [this] {
            // Decoded from the store at each call, so it reflects what was seeded before make() as
            // well as later saves.
            return PairingRegistry::decodeList(store->value(PairingRegistry::listKey));
        };
        model = MacAppModel::make(std::move(services), std::move(demo));
        // Launched, as after the launch sequence: accepting can start.
        model->set(&ModelState::hasLaunched, true);
        PairingFlow::Services flowServices;
        flowServices.keychain = keychain;
        flowServices.machineFingerprint = [this] { return fingerprint; };
        // Distinct from every key32() a test seeds.
        flowServices.randomKey = [this] {
            // The counter fills the first two bytes, the low one first, and the other 30 stay
            // 0xF0. The first key starts 01 00; the 300th would start 2C 01.
            Bytes key(32, 0xF0);
            ++keysMade;
            key[0] = static_cast<std::uint8_t>(keysMade);
            key[1] = static_cast<std::uint8_t>(keysMade >> 8);
            return key;
        };
        flowServices.newIdentity = [this] {
            // The count becomes the last digit, so the first identity ends in 1. The result has
            // the length of a UUID for the first nine.
            return "00000000-0000-4000-8000-00000000000" + std::to_string(++idsMade);
        };
        flowServices.makeServer = [this](PairingServer::Options options,
                                         std::shared_ptr<RunLogger> serverLogger) {
            ++serversMade;
            // The server uses a real listener, so it needs a real queue and not the manual one. It
            // is made with the first server and shared by later ones.
            if (!serverQueue) serverQueue = platform::AsioSerialQueue::create("duvela.pairing");
            return PairingServer::make(std::move(options), std::move(serverLogger),
                                       {serverQueue, platform::systemListenerFactory(), {}});
        };
        flowServices.windowVisible = [this] { return windowShown; };
        // The flow's running clock is the same virtual time as the wall clock above, so the two
        // cannot drift apart.
        flowServices.continuousNowNs = [this] { return main->nowNs(); };
        flow = PairingFlow::make(model, std::move(flowServices));
        *flowSlot = flow;
        return *flow;
    }

    // The four pairing steps of a launch.
    void launch() {
        // Needs make() first. The identity is settled before the list is looked at, and the
        // replacements come last, from the list that the migration or reconcile has left.
        flow->launchIdentity();
        flow->purgeLegacyLinkKeys();
        flow->migrateOrReconcile();
        flow->restorePendingReplacements();
        // Runs what the steps posted to the main queue, so the test sees the settled state.
        main->runUntilIdle();
    }

    // Accepting, with the Add-iPhone window open.
    void acceptWithScreenOpen() {
        model->startAccepting(true, "macStopped");
        main->runUntilIdle();
        // This is a copy; opening a screen on it changes nothing in the model until it is set
        // back.
        auto screens = model->state().pairingScreens;
        (void)screens.open(std::string(PairingScreens::windowScreen));
        model->set(&ModelState::pairingScreens, screens);
    }
    // Waits for real I/O on other threads (the listener, the phone), running what they post to
    // the main queue; at most a real minute, a guard against a hang. Virtual time does not move.
    bool until(const std::function<bool()>& done) {
        // Real time on purpose: the manual clock stands still here and would never reach a
        // deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Posted work runs before the condition is checked, and the condition before the
            // deadline, so a result that arrives at the last moment still counts.
            main->runUntilIdle();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            // A short pause leaves the processor to the threads being waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<nlohmann::json> lines(std::string_view event = {}) const {
        return logLines(*logger, event);
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        // A line without an event gives an empty name instead of an exception, so the positions
        // still match the log.
        for (const auto& line : logLines(*logger)) names.push_back(line.value("event", ""));
        return names;
    }

    // Stores a list the way the application writes it.
    void storeList(const std::vector<PairedDevice>& devices) {
        (void)store->set(PairingRegistry::listKey, *PairingRegistry::encodeList(devices));
    }
    // The ids as the model has them, in its order. Comparing them with storedIDs() shows whether a
    // change was also saved.
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        for (const auto& device : model->state().devices) result.push_back(device.id);
        return result;
    }
    // Goes through the same decoding as a launch, so it shows what the next start would read.
    std::vector<std::string> storedIDs() const {
        auto load = PairingRegistry::decodeList(store->value(PairingRegistry::listKey));
        std::vector<std::string> result;
        for (const auto& device : load.devices) result.push_back(device.id);
        return result;
    }
};

// The model and the date are the same for all phones made here, so tests tell them apart by id and
// name.
inline PairedDevice phone(std::string id, std::string name = "iPhone") {
    return PairedDevice(std::move(id), std::move(name), "iPhone18,1", ReferenceDate{800'000'000});
}

}  // namespace duvela::testing
