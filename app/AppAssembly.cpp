#include "app/AppAssembly.h"

#include <unistd.h>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Lifecycle/LaunchPairingSteps.h"
#include "Duvela/Lifecycle/LocalAddresses.h"
#include "Duvela/Lifecycle/NewInstance.h"
#include "Duvela/Panel/Widgets/MenuPanel.h"
#include "Platform/NetworkPath/LinuxNetworkPathMonitor.h"
#include "app/HostVersion.h"

namespace duvela {

namespace {

// The launch's pairing steps, carried out by the pairing flow while it exists.
class FlowLaunchSteps final : public LaunchPairingSteps {
  public:
    explicit FlowLaunchSteps(std::function<std::shared_ptr<PairingFlow>()> flow)
        : flow_(std::move(flow)) {}
    void macPairingID() override {
        if (auto f = flow_()) f->launchIdentity();
    }
    void purgeLegacyLinkKeys() override {
        if (auto f = flow_()) f->purgeLegacyLinkKeys();
    }
    void migratePairing() override {
        if (auto f = flow_()) (void)f->migratePairing();
    }
    void reconcilePairedDevices() override {
        if (auto f = flow_()) f->reconcilePairedDevices();
    }
    void restorePendingReplacements() override {
        if (auto f = flow_()) f->restorePendingReplacements();
    }

  private:
    std::function<std::shared_ptr<PairingFlow>()> flow_;
};

}  // namespace

AppAssembly::AppAssembly(Config config) : config_(std::move(config)) {
    model_ = MacAppModel::make(services(), config_.demo);
    PairingFlow::Services flowServices;
    flowServices.keychain = config_.demo ? nullptr : config_.keychain;
    flowServices.menuPanelVisible = [] { return panel::menuPanelWindow() != nullptr; };
    pairing_ = PairingFlow::make(model_, std::move(flowServices));

    std::weak_ptr<PairingFlow> flow = pairing_;
    model_->pairingEngineChanged = [flow](const MacAppModel::Phase& previous) {
        if (auto f = flow.lock()) f->engineChanged(previous);
    };
    model_->removeDevice = [flow](const std::string& id) {
        if (auto f = flow.lock()) f->removeDevice(id);
    };
    model_->stopPairing = [flow](const std::string& reason) {
        if (auto f = flow.lock()) f->expirePairing(reason);
    };
    model_->noteStreamingDevice = [flow](const std::string& id, const ReceiverPeer& peer,
                                         bool arrived) {
        auto f = flow.lock();
        if (!f) return;
        if (arrived) f->completeReplacement(id);
        f->noteDeviceSeen(id, peer.clientName, peer.appVersion);
    };
}

AppAssembly::~AppAssembly() {
    // The model's hooks hold the flow weakly; the flow goes first so that nothing it posted finds
    // it half gone.
    pairing_.reset();
    model_.reset();
}

MacAppModel::Services AppAssembly::services() {
    MacAppModel::Services s;
    s.main = config_.main;
    s.settings = config_.settings;
    s.system = ModelSystem::linuxDefaults();
    s.arguments = config_.arguments;
    if (config_.demo) return s;

    s.makeLogger = [logger = config_.logger] { return logger; };
    s.pairingKeychain = config_.keychain;
    if (config_.engineServices) s.makeEngine = config_.engineServices->maker();

    // The flow is made after the model: the services reach it through a slot filled then.
    auto flowOf = [this] { return pairing_; };
    auto listenSet = listenSet_;
    s.refreshLinkKeys = [flowOf, listenSet] {
        auto flow = flowOf();
        if (!flow) return false;
        *listenSet = flow->refreshLinkKeys();
        return listenSet->has_value();
    };
    s.linkKeyStore = [flowOf]() -> std::optional<LinkKeyKeeper::Store> {
        auto flow = flowOf();
        if (!flow) return std::nullopt;
        return flow->linkKeyStore();
    };
    s.loadPairedDevices = [settings = config_.settings] {
        return PairingRegistry::decodeList(settings->value(PairingRegistry::listKey));
    };
    s.engineOptions = [this, listenSet] {
        EngineOptions options;
        if (*listenSet) {
            options.pairingKey = (*listenSet)->shared;
            options.linkSecrets = (*listenSet)->links;
        }
        // Asked on the stream server's queue: the cache is locked, and a phone that arrives
        // after the model is gone is no longer known.
        options.deviceVerifier = [weak = std::weak_ptr(model_)](const std::string& id) {
            auto model = weak.lock();
            if (!model) return DeviceLookup::unknown();
            auto secret = model->deviceSecrets().secret(id);
            return secret ? DeviceLookup::known(*secret) : DeviceLookup::unknown();
        };
        if (auto flow = pairing_) options.macID = flow->macPairingID();
        return options;
    };
    s.pairingSteps = std::make_shared<FlowLaunchSteps>(flowOf);
    s.startPairingServer = [flowOf] {
        if (auto flow = flowOf()) flow->startPairingServer();
    };
    s.stopPairingServer = [flowOf] {
        if (auto flow = flowOf()) flow->stopPairingServer();
    };

    // An X11 session lets every client read the screen and post input: nothing to ask for.
    s.screenCaptureGranted = [] { return true; };
    s.requestScreenCaptureAccess = [] { return true; };
    s.requestPostEventAccess = [] { return true; };
    s.localAddresses = [main = config_.main] {
        platform::LinuxNetworkPathMonitor reader(*main);
        const auto path = reader.read();
        return path ? LocalAddresses::of(*path) : std::vector<LocalAddress>{};
    };
    s.makePathMonitor = [main = config_.main]() -> std::unique_ptr<platform::NetworkPathMonitor> {
        return std::make_unique<platform::LinuxNetworkPathMonitor>(*main);
    };

    const auto folder = config_.program.parent_path();
    const auto info = CopyChecks::buildInfo(folder);
    s.shortVersion = info.version.value_or(HostVersion::shortVersion());
    s.buildNumber = info.build.value_or(HostVersion::build());
    s.bundlePath = folder.string();
    s.runsFromMisplacedCopy = [folder] { return CopyChecks::isMisplacedCopy(folder); };
    s.terminate = [quit = config_.quit] {
        if (quit) quit();
    };
    s.openNewInstance = [main = config_.main, program = config_.program.string(),
                         arguments = config_.arguments, release = config_.releaseInstance,
                         reclaim = config_.reclaimInstance](NewInstance::Done done) {
        if (release) release();
        NewInstance::open(main, program, arguments, NewInstance::readyLimit,
                          [reclaim, done](bool opened, std::optional<std::string> error) {
                              if (!opened && reclaim) reclaim();
                              done(opened, std::move(error));
                          });
    };
    return s;
}

std::unique_ptr<panel::MenuPanel> AppAssembly::makePanel() {
    panel::PanelEffects effects;
    effects.quit = config_.quit;
    effects.shuttingDown = config_.shuttingDown;
    std::weak_ptr<MacAppModel> weak = model_;
    effects.checkScreenCaptureAccess = [weak] {
        if (auto m = weak.lock()) m->checkScreenCaptureAccess();
    };
    effects.checkFirewall = [weak](bool force) {
        if (auto m = weak.lock()) m->checkFirewall(force);
    };
    effects.allowScreenCapture = [weak] {
        if (auto m = weak.lock()) m->requestScreenCapture();
    };
    effects.relaunch = [weak] {
        auto m = weak.lock();
        if (!m) return;
        m->set(&ModelState::relaunching, true);
        m->set(&ModelState::relaunchFailed, false);
        m->relaunch();
    };
    effects.requestPointerAccess = [weak] {
        if (auto m = weak.lock()) m->requestPointerAccess();
    };
    effects.dismissPointerNotice = [weak] {
        if (auto m = weak.lock()) m->dismissPointerNotice();
    };
    return std::make_unique<panel::MenuPanel>(model_, std::move(effects));
}

}  // namespace duvela
