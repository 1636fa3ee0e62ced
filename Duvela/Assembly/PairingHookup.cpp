#include "Duvela/Assembly/PairingHookup.h"

#include "DuvelaMacCore/Trust/PairingRegistry.h"

namespace duvela {

void PairingLaunchSteps::macPairingID() {
    if (auto f = flow()) f->launchIdentity();
}

void PairingLaunchSteps::purgeLegacyLinkKeys() {
    if (auto f = flow()) f->purgeLegacyLinkKeys();
}

void PairingLaunchSteps::migratePairing() {
    if (auto f = flow()) (void)f->migratePairing();
}

void PairingLaunchSteps::reconcilePairedDevices() {
    if (auto f = flow()) f->reconcilePairedDevices();
}

void PairingLaunchSteps::restorePendingReplacements() {
    if (auto f = flow()) f->restorePendingReplacements();
}

bool preparePairingForAcceptStart(PairingFlow& flow, PairingLink& link) {
    flow.finishPairingMigration();
    flow.reconcileIfPending();
    link.keys = flow.refreshLinkKeys();
    return link.keys.has_value();
}

std::shared_ptr<PairingLink> fillPairingServices(MacAppModel::Services& services,
                                                 std::shared_ptr<PairingSecretStore> keychain) {
    auto link = std::make_shared<PairingLink>();
    services.pairingKeychain = std::move(keychain);
    services.refreshLinkKeys = [link] {
        auto flow = link->flow.lock();
        return flow && preparePairingForAcceptStart(*flow, *link);
    };
    services.linkKeyStore = [link]() -> std::optional<LinkKeyKeeper::Store> {
        auto flow = link->flow.lock();
        if (!flow) return std::nullopt;
        return flow->linkKeyStore();
    };
    // The model reads the list while it is being made, before the flow exists: the stored list
    // is read the way the flow reads it.
    services.loadPairedDevices = [link, store = services.settings] {
        if (auto flow = link->flow.lock()) return flow->loadPairedDevices();
        return PairingRegistry::decodeList(store ? store->value(PairingRegistry::listKey)
                                                 : std::nullopt);
    };
    services.startPairingServer = [link] {
        if (auto flow = link->flow.lock()) flow->startPairingServer();
    };
    services.stopPairingServer = [link] {
        if (auto flow = link->flow.lock()) flow->stopPairingServer();
    };
    services.pairingSteps = std::make_shared<PairingLaunchSteps>(link);
    services.engineOptions = [link, base = std::move(services.engineOptions)] {
        EngineOptions options = base ? base() : EngineOptions{};
        auto flow = link->flow.lock();
        if (!flow) return options;
        if (link->keys) {
            options.pairingKey = link->keys->shared;
            options.linkSecrets = link->keys->links;
        }
        options.macID = flow->macPairingID();
        // Asked on the stream server's queue: the secret cache is locked and reloads from the
        // keychain, so a phone paired after this start is known at once.
        options.deviceVerifier = [link](const std::string& device) {
            auto model = link->model.lock();
            auto secret = model ? model->deviceSecrets().secret(device) : std::nullopt;
            return secret ? DeviceLookup::known(*secret) : DeviceLookup::unknown();
        };
        return options;
    };
    return link;
}

void attachPairingFlow(MacAppModel& model, const std::shared_ptr<PairingFlow>& flow,
                       PairingLink& link) {
    link.flow = flow;
    link.model = model.weak_from_this();
    std::weak_ptr<PairingFlow> weak = flow;
    model.pairingEngineChanged = [weak](const MacAppModel::Phase& previous) {
        if (auto f = weak.lock()) f->engineChanged(previous);
    };
    model.removeDevice = [weak](const std::string& id) {
        if (auto f = weak.lock()) f->removeDevice(id);
    };
    // The screens stay open on their expired view: a person who comes back finds the way to a
    // new code instead of a code that no longer answers.
    model.expirePairing = [weak](const std::string& reason) {
        if (auto f = weak.lock()) f->expirePairing(reason);
    };
}

}  // namespace duvela
