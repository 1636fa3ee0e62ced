// The application's pairing flow: the computer's pairing identity, the paired-device book kept
// in step across the model, the settings and the pairing keychain, the link keys handed to the
// listener, the names shown for phones, the pairing server's lifetime with the grant it answers,
// the pairing screens with their QR code, and the tasks that end a pairing nobody looks at. It
// drives the pure trust values (`PairingBook`,
// `PairingRegistry`, `MacIdentity`, `LinkKeyKeeper`) and carries out their effects.
//
// Owned by the application next to its model and held weakly by callbacks; everything runs on
// the main queue. The model is held weakly: once it is gone every operation does nothing. In a
// demo run nothing here reads or writes the keychain or the settings.
//
// The launch never waits for the keychain, however many phones are listed. The listed phones are
// known from the stored list at once, each without its secret: the stream server's verifier looks
// a phone's secret up alone when the phone comes (`DeviceSecretCache`), and the listener starts
// with the link keys known so far, the first few listed phones' looked up alone. The whole keychain
// is read once, by the model's background work, and the reconcile (missing secrets, orphans,
// view-only marks) runs on the main queue when the read lands, judged against the list as it is
// then: a phone paired meanwhile is listed with its secret cached (newer than the read, never
// "missing"), a phone removed meanwhile is no longer listed and is remembered as removed (never
// restored), a renamed one keeps its name. Whether the list was lost and whether a reconcile was
// pending are taken from the launch, so what keeps the phones then (restoring every orphan, a
// locked keychain keeping all) still holds when a pairing saved a new list meanwhile. The read is
// abandoned with the process: a quit never waits for it, and what it posts back holds the flow
// weakly. Once it has landed, the listener takes the phones' own link keys at its next idle
// restart.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MacAppModel.h"
#include "Duvela/Model/ModelSettings.h"
#include "Duvela/Pairing/PairingQRCode.h"
#include "DuvelaBase/Bytes.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "DuvelaMacCore/Trust/LinkKeyKeeper.h"
#include "DuvelaMacCore/Trust/PairingBook.h"
#include "DuvelaMacCore/Trust/PairingRegistry.h"
#include "DuvelaMacCore/Trust/PairingServer.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class PairingFlow : public std::enable_shared_from_this<PairingFlow> {
  public:
    struct Services {
        // The pairing keychain; none: nothing is read from or written to a keychain.
        std::shared_ptr<PairingSecretStore> keychain;
        // This computer's fingerprint; none when it cannot be read.
        std::function<std::optional<std::string>()> machineFingerprint;
        std::function<Bytes()> randomKey;
        std::function<std::string()> newIdentity;
        // A pairing server; absent: one on a serial queue of the flow's own ("duvela.pairing")
        // with the system's listeners.
        std::function<std::shared_ptr<PairingServer>(PairingServer::Options,
                                                     std::shared_ptr<RunLogger>)>
            makeServer;
        // Whether the Add-iPhone window and the menu panel's window are on screen; absent: not.
        std::function<bool()> windowVisible;
        std::function<bool()> menuPanelVisible;
        // Nanoseconds of a clock that keeps counting while the computer sleeps; the boot-time
        // clock when absent.
        std::function<std::uint64_t()> continuousNowNs;
    };

    static constexpr std::uint16_t demoPairingPort = 51234;
    static constexpr std::uint16_t defaultStreamPort = 47123;
    static constexpr std::size_t ticketHosts = 4;
    static constexpr double failedRestartS = 0.5;
    static constexpr double retryLaterS = 3.0;
    static constexpr double tokenRefreshAfterGrantS = 1.5;
    static constexpr double progressTimeoutS = 15.0;
    static constexpr int resumePasses = 50;
    static constexpr double watchdogPeriodS = 15.0;
    static constexpr double pairingLifetimeS = 600.0;
    static constexpr double qrShownS = 60.0;
    static constexpr double rotationFirstS = 30.0;
    static constexpr double rotationPeriodS = 15.0;
    static constexpr int rotationAttempts = 40;
    static constexpr std::string_view menuScreen = "menu";
    static constexpr double resumePassS = 0.1;

    // Settings keys of the flow beyond the registry's own.
    static constexpr std::string_view hasPairedOnceKey = "hasPairedOnce";
    static constexpr std::string_view linkKeyDevicesKey = "linkKeyDevices";
    static constexpr std::string_view sharedRetiredKey = "sharedKeyRetired";
    static constexpr std::string_view unreadableListKey = "pairedDevicesUnreadable";
    static constexpr std::string_view legacySparesAccount = "link-spares";
    static constexpr int currentFormat = 2;
    // Delete failures logged per reconcile; the rest only count.
    static constexpr std::size_t loggedDeleteFailures = 8;

    static std::shared_ptr<PairingFlow> make(std::weak_ptr<MacAppModel> model, Services services);

    // MARK: identity
    // Decided on the first call of the run and kept: a fingerprint that becomes readable or
    // changes later in the run never resets pairings under a running grant.
    std::string macPairingID();
    std::optional<std::string> machineFingerprint() const;
    void resetPairingForNewMachine();
    void purgeLegacyLinkKeys();

    // MARK: launch steps, in this order, once per run
    void launchIdentity() { (void)macPairingID(); }
    // The purge is `purgeLegacyLinkKeys`.
    void migrateOrReconcile();
    void restorePendingReplacements();

    // MARK: reconcile and migration
    // The listed phones are known at once (each secret looked up alone when the phone comes);
    // the whole keychain is read away from the main queue and reconciled when it lands, over what
    // changed meanwhile. A read already under way takes this one's place.
    void reconcilePairedDevices();
    bool secretsReadUnderWay() const { return secretsRead_.has_value(); }
    // False when the migration was deferred.
    bool migratePairing();
    void reconcileIfPending();
    void finishPairingMigration();

    // MARK: link keys
    LinkKeyKeeper::Store linkKeyStore();
    std::optional<Bytes> sharedPairingKey();
    std::optional<LinkKeyKeeper::ListenSet> refreshLinkKeys();
    void resetLinkKeys();

    // MARK: the device book
    std::shared_ptr<PairingSecretStore> pairingKeychain() const;
    PairingBook pairingState() const;
    void storePairingState(const PairingBook& book);
    // False when the list they change could not be stored.
    bool applyPairingEffects(const PairingBook::Effects& effects);
    void writeViewOnlyMark(const std::string& id, bool on);
    void rememberRemovedDevices(const std::vector<std::string>& ids);
    // False (and logged) when the store refused the list.
    bool savePairedDevices();
    void pruneNicknames();
    // Only the phones named change in what is stored.
    void storeNicknames(const std::map<std::string, std::optional<std::string>>& changes);
    void disconnectRemovedDevice(const std::string& id);
    PairingRegistry::ListLoad loadPairedDevices() const;
    void removeDevice(const std::string& id);
    void removeAllDevices();

    // MARK: names and marks
    std::optional<std::string> nickname(const std::optional<std::string>& id) const;
    std::string displayName(const PairedDevice& device) const;
    std::string deviceLabel(const std::optional<std::string>& id, const std::string& name) const;
    void setNickname(const std::string& id, const std::string& nickname);
    void setViewOnly(const std::string& id, bool on);

    // MARK: engine events and expiry
    // The model's engine changed from `previous` to its current phase.
    void engineChanged(const MacAppModel::Phase& previous);
    void updatePairingWatch();
    void markPairedOnce();
    void completeReplacement(const std::string& id);
    void noteDeviceSeen(const std::string& id, const std::string& name,
                        const std::optional<std::string>& appVersion);
    void noteLinkKeyDevice(const std::string& id);
    void expirePairing(const std::string& reason);

    // MARK: pairing server
    // Starts one while accepting, for an open pairing screen that is on screen, unless one runs
    // or the pairing expired.
    void startPairingServer();
    void stopPairingServer();
    void applyPairingScreenEffects(const PairingScreens::Effects& effects);
    std::optional<PairingTicket> currentPairingTicket();
    void rotatePairingKey();
    void pairingServerReady(std::uint16_t port, const PairingServer* from);
    void pairingServerFailed(const std::string& reason, const PairingServer* from);
    void retryPairingServerLater();
    void resumeAcceptingAfterStop();
    bool pairingServerRunning() const { return server_ != nullptr; }

    // MARK: watchers
    bool pairingScreenVisible() const;
    void scheduleTokenRotation();

    // MARK: screens and the QR code
    void openPairingScreen(const std::string& viewer);
    void closePairingScreen(const std::string& viewer);
    void updatePairingScreens(
        const std::function<PairingScreens::Effects(PairingScreens&)>& change);
    bool pairingQRVisible() const;
    std::optional<PairingQRImage> pairingQRImage(double points);
    bool hasPairingURL();
    void revealPairingQR();
    void hidePairingQR();
    void renewExpiredPairing();
    bool pairingAddressNotPrivate() const;
    // The clock the shown code's hide time is on.
    std::uint64_t continuousNow() const { return continuousNowNs(); }
    // Stops waiting for the watched phone: the user asked for the code again.
    void cancelPairingProgressTimeout() { progressTimeout_.cancel(); }

    // MARK: grant
    PairingServer::Reply grantPairing(const PairingServer::Request& request,
                                      const std::optional<Bytes>& binding);
    void showPairingStoreFailure(const std::string& name);
    void showPairingDeclined(const std::string& name);
    void moveNickname(const std::string& from, const std::string& to);
    void confirmGrantDelivered(const std::string& id);
    void forgetUndeliveredGrant(const std::string& id);

  private:
    PairingFlow(std::weak_ptr<MacAppModel> model, Services services);
    std::shared_ptr<MacAppModel> model() const { return model_.lock(); }
    bool demo() const;
    ModelSettings settings() const;
    void log(std::string_view event, LogFields fields = {}) const;
    ReferenceDate referenceNow() const;
    std::set<std::string> removedIDs() const;
    LinkKeyKeeper& keeper(MacAppModel& model);
    // What the list was when the whole read began: what it lands on is judged by it.
    struct SecretsRead {
        bool listLost = false;
        bool pending = false;
        std::int64_t rowsBefore = 0;
        PairingRegistry::ListLoad::Kind listKind = PairingRegistry::ListLoad::Kind::loaded;
    };
    void applySecretsRead(const PairingRegistry::WholeRead& items);
    std::optional<SecretsRead> secretsRead_;
    // Listed phones whose link keys are looked up alone while the whole read is under way.
    static constexpr std::size_t lookupsWhileReadingLimit = 8;
    std::size_t lookupsWhileReading_ = 0;
    // The time those lookups may hold the main queue in all.
    static constexpr std::uint64_t lookupTimeWhileReadingBudgetNs = 150'000'000;
    std::uint64_t lookupTimeWhileReadingNs_ = 0;

    std::weak_ptr<MacAppModel> model_;
    Services services_;
    std::optional<std::string> identity_;
    std::shared_ptr<PairingServer> server_;
    platform::Timer retryTimer_;
    platform::Timer restartTimer_;
    platform::Timer progressTimeout_;
    platform::Timer resumeTimer_;
    platform::Timer tokenRefreshTimer_;
    platform::Timer watchdog_;
    platform::Timer qrHide_;
    platform::Timer tokenRotate_;
    void watchdogWake(std::weak_ptr<PairingServer> server, std::uint64_t startNs);
    void rotationAttempt(std::weak_ptr<PairingServer> server, std::int64_t generation, int attempt);
    std::uint64_t continuousNowNs() const;
    void installCallbacks(const std::shared_ptr<PairingServer>& server);
    void startProgressTimeout(const std::string& id);
    void resumePass(std::shared_ptr<MacAppModel> model, int pass);
    std::vector<std::string> ticketHostList() const;
};

}  // namespace duvela
