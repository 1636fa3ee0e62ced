#include "Duvela/Pairing/PairingFlow.h"

#include <algorithm>

#include "Duvela/Model/DemoData.h"
#include "DuvelaCommon/LogText.h"
#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Trust/MacIdentity.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"

namespace duvela {

namespace {

// The keychain's "item not found": a legacy item that is already gone is no failure.
constexpr std::int32_t itemNotFound = -25300;

std::vector<std::string> idList(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    return ids;
}

}  // namespace

std::shared_ptr<PairingFlow> PairingFlow::make(std::weak_ptr<MacAppModel> model,
                                               Services services) {
    return std::shared_ptr<PairingFlow>(new PairingFlow(std::move(model), std::move(services)));
}

PairingFlow::PairingFlow(std::weak_ptr<MacAppModel> model, Services services)
    : model_(std::move(model)), services_(std::move(services)) {
    if (!services_.machineFingerprint)
        services_.machineFingerprint = [] { return MacIdentity::machineFingerprint(); };
    if (!services_.randomKey) services_.randomKey = [] { return SecureTransport::randomKey(); };
    if (!services_.newIdentity) services_.newIdentity = [] { return MacIdentity::newIdentity(); };
    if (!services_.makeServer) {
        services_.makeServer = [queue = std::shared_ptr<platform::Queue>()](
                                   PairingServer::Options options,
                                   std::shared_ptr<RunLogger> logger) mutable {
            if (!queue)
                queue = platform::AsioSerialQueue::create(std::string(PairingServer::queueName));
            return PairingServer::make(std::move(options), std::move(logger),
                                       {queue, platform::systemListenerFactory(), {}});
        };
    }
}

bool PairingFlow::demo() const {
    auto m = model();
    return !m || m->isDemo();
}

ModelSettings PairingFlow::settings() const {
    auto m = model();
    if (!m) return ModelSettings(nullptr, true);
    return ModelSettings(m->settings().store(), m->isDemo());
}

void PairingFlow::log(std::string_view event, LogFields fields) const {
    auto m = model();
    if (m && m->logger()) m->logger()->log(event, std::move(fields));
}

ReferenceDate PairingFlow::referenceNow() const {
    auto m = model();
    const auto now = m ? m->now() : std::chrono::system_clock::now();
    const auto sinceUnix = std::chrono::duration<double>(now.time_since_epoch());
    return ReferenceDate{sinceUnix.count() - ReferenceDate::unixOffset};
}

std::set<std::string> PairingFlow::removedIDs() const {
    const auto list = settings().strings(PairingRegistry::removedKey);
    return {list.begin(), list.end()};
}

std::shared_ptr<PairingSecretStore> PairingFlow::pairingKeychain() const {
    return services_.keychain;
}

// MARK: identity

std::optional<std::string> PairingFlow::machineFingerprint() const {
    return services_.machineFingerprint();
}

std::string PairingFlow::macPairingID() {
    if (demo()) return std::string(DemoData::pairingID());
    if (identity_) return *identity_;
    auto store = settings().store();
    MacIdentity::Store identityStore{
        .readID = [store] { return store ? store->string(MacIdentity::idKey) : std::nullopt; },
        .readMachine =
            [store] { return store ? store->string(MacIdentity::machineKey) : std::nullopt; },
        .writeID = [this](const std::string& id) { settings().setString(MacIdentity::idKey, id); },
        .writeMachine =
            [this](const std::string& machine) {
                settings().setString(MacIdentity::machineKey, machine);
            },
        .resetPairing = [this] { resetPairingForNewMachine(); },
    };
    identity_ = MacIdentity::resolve(machineFingerprint(), identityStore, services_.newIdentity);
    return *identity_;
}

void PairingFlow::resetPairingForNewMachine() {
    if (demo()) return;
    log("pairing_machine_changed");
    if (auto keychain = pairingKeychain()) {
        if (const auto status = keychain->remove(std::string(PairingRegistry::sharedKeyAccount));
            status != 0)
            log("keychain_delete_failed",
                {{"account", "pairing-key"}, {"status", std::to_string(status)}});
    }
    removeAllDevices();
    resetLinkKeys();
    settings().setBool(hasPairedOnceKey, false);
}

void PairingFlow::purgeLegacyLinkKeys() {
    if (demo()) return;
    auto keychain = pairingKeychain();
    if (!keychain) return;
    const auto status = keychain->remove(std::string(legacySparesAccount));
    if (status != 0 && status != itemNotFound)
        log("keychain_delete_failed",
            {{"account", "link_spares"}, {"status", std::to_string(status)}});
}

// MARK: launch

void PairingFlow::migrateOrReconcile() {
    if (demo()) return;
    const auto format = PairingRegistry::storedFormat(
        settings().store() ? settings().store()->value(PairingRegistry::formatKey) : std::nullopt);
    if (format && *format < currentFormat)
        (void)migratePairing();
    else
        reconcilePairedDevices();
}

void PairingFlow::reconcilePairedDevices() {
    auto m = model();
    auto keychain = pairingKeychain();
    if (!m || m->isDemo() || !keychain || secretsRead_) return;
    const auto& load = m->state().deviceListLoad;
    lookupsWhileReading_ = lookupsWhileReadingLimit;
    lookupTimeWhileReadingNs_ = 0;
    secretsRead_ = SecretsRead{
        .listLost = load.kind != PairingRegistry::ListLoad::Kind::loaded,
        .pending = settings().boolRead(PairingRegistry::reconcileKey),
        .rowsBefore = static_cast<std::int64_t>(m->state().devices.size()),
        .listKind = load.kind,
    };
    // Each listed phone is answered by a lookup of its own until the whole read lands.
    std::set<std::string> listed;
    for (const auto& device : m->state().devices) listed.insert(device.id);
    m->deviceSecrets().merge({}, std::move(listed), removedIDs());
    // The read begins once the launch step has ended: the keyring answers one caller at a time,
    // and the launch's own few lookups (the pairing key, the first phones' link keys) waiting
    // behind thousands of the read's calls would hold the main queue, and a stop or a second
    // copy's request with it, for seconds.
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    m->mainQueue()->post([weak, keychain] {
        auto flow = weak.lock();
        auto model = flow ? flow->model() : nullptr;
        if (!model || !flow->secretsRead_) return;
        model->runInBackground([weak, keychain, main = std::weak_ptr(model->mainQueue())] {
            auto items = std::make_shared<PairingRegistry::WholeRead>(keychain->loadAll());
            if (auto queue = main.lock())
                queue->post([weak, items] {
                    if (auto flow = weak.lock()) flow->applySecretsRead(*items);
                });
        });
    });
}

void PairingFlow::applySecretsRead(const PairingRegistry::WholeRead& read) {
    auto m = model();
    auto keychain = pairingKeychain();
    if (!m || !keychain || !secretsRead_) return;
    const SecretsRead began = *std::exchange(secretsRead_, std::nullopt);
    const auto removed = removedIDs();
    const bool pendingNow = settings().boolRead(PairingRegistry::reconcileKey);
    const bool pending = began.pending || pendingNow;
    // The read is judged against the list as it is now: a phone paired meanwhile holds its
    // secret in the cache (newer than the read, and never "missing"), a phone removed meanwhile
    // is no longer listed and is remembered as removed, a renamed one keeps its new name.
    auto items = read;
    if (items) {
        for (const auto& device : m->state().devices)
            if (auto cached = m->deviceSecrets().cached(device.id))
                (*items)[std::string(PairingRegistry::secretPrefix) + device.id] = *cached;
    }
    // A list lost at the launch stays lost for this reconcile, even when a pairing made meanwhile
    // stored a new one: the phones in the keychain come back.
    const PairingRegistry::ListLoad list{began.listKind, m->state().devices};
    auto result =
        PairingRegistry::reconcileSecrets(list, removed, items, *keychain, pending, referenceNow());
    const bool listChanged = result.devices != m->state().devices;
    m->set(&ModelState::devices, result.devices);
    if (result.needsSave) savePairedDevices();
    if (result.reconcilePending != pendingNow) {
        if (result.reconcilePending)
            settings().setBool(PairingRegistry::reconcileKey, true);
        else
            settings().remove(PairingRegistry::reconcileKey);
    }
    std::set<std::string> listed;
    for (const auto& device : m->state().devices) listed.insert(device.id);
    m->deviceSecrets().merge(result.secrets, listed, removed);
    for (const auto& id : result.marksToWrite) {
        if (auto saved =
                keychain->save(Bytes{0x01}, std::string(PairingRegistry::viewOnlyPrefix) + id);
            !saved)
            log("pairing_view_only_mark_failed", {{"error", saved.error().description()}});
    }
    const auto failures = std::min(result.deleteFailures.size(), loggedDeleteFailures);
    for (std::size_t i = 0; i < failures; ++i) {
        const auto& failure = result.deleteFailures[i];
        log("keychain_delete_failed",
            {{"account", failure.account.starts_with(PairingRegistry::viewOnlyPrefix) ? "view_only"
                                                                                      : "device"},
             {"status", std::to_string(failure.status)}});
    }
    LogFields fields{
        {"rows_before", began.rowsBefore},
        {"rows_after", static_cast<std::int64_t>(m->state().devices.size())},
        {"loaded", static_cast<std::int64_t>(result.secrets.size())},
        {"read_errors", result.readErrors},
        {"orphans_removed", result.orphansRemoved},
    };
    using Kind = PairingRegistry::ListLoad::Kind;
    if (m->state().deviceListLoad.kind == Kind::unreadable) fields["list"] = "unreadable";
    if (m->state().deviceListLoad.kind == Kind::missing) fields["list"] = "missing";
    if (!result.restored.empty())
        fields["restored"] = static_cast<std::int64_t>(result.restored.size());
    if (result.reconcilePending || pending) fields["reconcile_pending"] = result.reconcilePending;
    log("pairing_secrets_loaded", std::move(fields));
    if (listChanged) restorePendingReplacements();
    // The listener started before the read knew only the secrets looked up so far; it takes the
    // phones' own keys when it is next idle.
    m->applyLinkKeys(false);
}

bool PairingFlow::migratePairing() {
    auto m = model();
    auto keychain = pairingKeychain();
    if (!m || m->isDemo() || !keychain) return true;
    // A marker that cannot be read is not an old format: the migration would drop every phone.
    const auto format = PairingRegistry::storedFormat(
        settings().store() ? settings().store()->value(PairingRegistry::formatKey) : std::nullopt);
    const auto outcome = PairingRegistry::migrate(format.value_or(currentFormat), *keychain,
                                                  std::string(PairingRegistry::sharedKeyAccount),
                                                  services_.randomKey);
    using Kind = PairingRegistry::MigrationOutcome::Kind;
    switch (outcome.kind) {
        case Kind::migrated:
            if (outcome.hadKey) settings().setBool(hasPairedOnceKey, false);
            removeAllDevices();
            resetLinkKeys();
            settings().setInteger(PairingRegistry::formatKey, currentFormat);
            m->set(&ModelState::pairingMigrationPending, false);
            log("pairing_migrated", {{"to", currentFormat}, {"had_key", outcome.hadKey}});
            return true;
        case Kind::deferred:
            m->set(&ModelState::pairingMigrationPending, true);
            log("pairing_migration_deferred", {{"error", LogText::clip(outcome.reason, 128)}});
            return false;
        case Kind::notNeeded:
            m->set(&ModelState::pairingMigrationPending, false);
            return true;
    }
    return true;
}

void PairingFlow::restorePendingReplacements() {
    auto m = model();
    if (!m) return;
    auto book = pairingState();
    const auto effects = book.restoreReplacements();
    storePairingState(book);
    applyPairingEffects(effects);
    if (!m->state().pendingReplacements.empty())
        log("pairing_replacements_restored",
            {{"count", static_cast<std::int64_t>(m->state().pendingReplacements.size())}});
}

void PairingFlow::reconcileIfPending() {
    auto m = model();
    if (!m || m->isDemo() || m->state().pairingMigrationPending) return;
    // A read under way reconciles what is pending when it lands.
    if (!settings().boolRead(PairingRegistry::reconcileKey) || secretsRead_) return;
    reconcilePairedDevices();
}

void PairingFlow::finishPairingMigration() {
    auto m = model();
    if (m && m->state().pairingMigrationPending) (void)migratePairing();
}

// MARK: link keys

LinkKeyKeeper& PairingFlow::keeper(MacAppModel& model) {
    auto& slot = model.linkKeeperSlot();
    if (!slot) slot.emplace(linkKeyStore());
    return *slot;
}

LinkKeyKeeper::Store PairingFlow::linkKeyStore() {
    std::weak_ptr<PairingFlow> weak = weak_from_this();
    auto store = settings().store();
    const bool isDemo = demo();
    LinkKeyKeeper::Store result;
    result.sharedKey = [weak]() -> std::optional<Bytes> {
        auto flow = weak.lock();
        return flow ? flow->sharedPairingKey() : std::nullopt;
    };
    result.rotateSharedKey = [weak]() {
        auto flow = weak.lock();
        if (!flow || flow->demo()) return false;
        auto keychain = flow->pairingKeychain();
        if (!keychain) return false;
        if (auto saved = keychain->save(flow->services_.randomKey(),
                                        std::string(PairingRegistry::sharedKeyAccount));
            !saved) {
            flow->log("pairing_key_error", {{"error", saved.error().description()}});
            return false;
        }
        return true;
    };
    result.deviceSecret = [weak](const std::string& id) -> std::optional<Bytes> {
        auto flow = weak.lock();
        auto m = flow ? flow->model() : nullptr;
        if (!m) return std::nullopt;
        // Until the whole read lands, only the first few phones' keys are looked up alone for
        // the listener (a short list is then served at once, as before); a lookup for each of
        // thousands would hold the main queue for as long as the read itself. The others' keys
        // join the listener at its restart once the read has landed. A keyring that answers
        // each lookup slowly (it searches every item) ends them early: the main queue is not
        // held for longer than the budget, so a stop is heard as promptly.
        if (flow->secretsRead_) {
            if (auto cached = m->deviceSecrets().cached(id)) return cached;
            if (flow->lookupsWhileReading_ == 0 ||
                flow->lookupTimeWhileReadingNs_ >= lookupTimeWhileReadingBudgetNs)
                return std::nullopt;
            --flow->lookupsWhileReading_;
            const auto began = flow->continuousNowNs();
            auto secret = m->deviceSecrets().secret(id);
            flow->lookupTimeWhileReadingNs_ += flow->continuousNowNs() - began;
            return secret;
        }
        return m->deviceSecrets().secret(id);
    };
    result.linkKeyDevices = [store]() -> std::set<std::string> {
        if (!store) return {};
        const auto list = store->strings(linkKeyDevicesKey).value_or(std::vector<std::string>{});
        return {list.begin(), list.end()};
    };
    result.sharedRetired = [store] {
        return store ? store->boolean(sharedRetiredKey).value_or(false) : false;
    };
    result.setSharedRetired = [store, isDemo](bool retired) {
        if (store && !isDemo) (void)store->set(sharedRetiredKey, platform::SettingValue(retired));
    };
    result.newKey = [weak] {
        auto flow = weak.lock();
        return flow ? flow->services_.randomKey() : SecureTransport::randomKey();
    };
    return result;
}

std::optional<Bytes> PairingFlow::sharedPairingKey() {
    if (demo()) return DemoData::pairingKey();
    (void)macPairingID();
    auto keychain = pairingKeychain();
    if (!keychain) return std::nullopt;
    const std::string account(PairingRegistry::sharedKeyAccount);
    auto read = keychain->load(account);
    if (!read) {
        // An unreadable key is never replaced: phones paired with it would be locked out.
        log("pairing_key_read_error", {{"error", read.error().description()}});
        return std::nullopt;
    }
    if (*read && (*read)->size() == LinkKeyKeeper::keyLength) return **read;
    Bytes key = services_.randomKey();
    if (auto saved = keychain->save(key, account); !saved) {
        log("pairing_key_error", {{"error", saved.error().description()}});
        return std::nullopt;
    }
    log("pairing_key_created");
    return key;
}

std::optional<LinkKeyKeeper::ListenSet> PairingFlow::refreshLinkKeys() {
    auto m = model();
    if (!m) return std::nullopt;
    if (m->isDemo()) {
        LinkKeyKeeper::ListenSet set;
        set.shared = DemoData::pairingKey();
        set.applied = LinkKeyPlan::applied(true, {});
        return set;
    }
    (void)macPairingID();
    const auto ids = idList(m->state().devices);
    auto result = keeper(*m).listenSet(ids);
    const auto count = static_cast<std::int64_t>(ids.size());
    if (!result) {
        log("link_keys_unavailable", {{"devices", count}});
        return std::nullopt;
    }
    if (result->retiredShared) log("shared_key_retired", {{"devices", count}});
    return result;
}

void PairingFlow::resetLinkKeys() {
    auto m = model();
    if (!m || m->isDemo()) return;
    keeper(*m).discardSpares();
    purgeLegacyLinkKeys();
    settings().remove(linkKeyDevicesKey);
    settings().remove(sharedRetiredKey);
    m->set(&ModelState::linkGrantIDs, std::set<std::string>{});
}

}  // namespace duvela
