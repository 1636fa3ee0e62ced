// The launch-time operations on the stored paired-device list and the keychain: reading the list,
// loading the listed phones' link secrets and reconciling list and keychain (orphan secrets, a
// lost list, view-only marks), and the one-time migration of the shared pairing key. Pure apart
// from the keychain calls made through the store it is given; it keeps no state. The caller (the
// application's pairing flow, on the main thread) stores the list, writes the marks, keeps the
// secrets and logs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaCommon/PairingSecretStore.h"
#include "DuvelaMacCore/Trust/PairedDevice.h"
#include "Platform/Settings/SettingValue.h"

namespace duvela::PairingRegistry {

// Keychain accounts: "device:" + id holds a phone's link secret, "viewonly:" + id its view-only
// mark (one byte 0x01), "pairing-key" the shared pairing key.
inline constexpr std::string_view secretPrefix = "device:";
inline constexpr std::string_view viewOnlyPrefix = "viewonly:";
inline constexpr std::string_view sharedKeyAccount = "pairing-key";
// The name of a phone restored from the keychain alone.
inline constexpr std::string_view restoredName = "iPhone";
inline constexpr std::size_t secretLength = 32;

// Settings keys of the pairing flow.
inline constexpr std::string_view listKey = "pairedDevices";
inline constexpr std::string_view removedKey = "removedDevices";
inline constexpr std::string_view reconcileKey = "pairedDevicesNeedsReconcile";
inline constexpr std::string_view formatKey = "pairingFormat";
// The format this version stores; anything below is migrated once.
inline constexpr std::int64_t currentFormat = 2;

struct ListLoad {
    enum class Kind { loaded, missing, unreadable };
    Kind kind = Kind::missing;
    std::vector<PairedDevice> devices;  // only when loaded

    static ListLoad loaded(std::vector<PairedDevice> devices) {
        return {Kind::loaded, std::move(devices)};
    }
    static ListLoad missing() { return {Kind::missing, {}}; }
    static ListLoad unreadable() { return {Kind::unreadable, {}}; }
    bool operator==(const ListLoad&) const = default;
};

struct DeleteFailure {
    std::string account;
    std::int32_t status = 0;
    bool operator==(const DeleteFailure&) const = default;
};

struct SecretsLoad {
    std::vector<PairedDevice> devices;
    std::map<std::string, Bytes> secrets;  // each exactly 32 bytes
    std::vector<std::string> missing;
    std::int64_t readErrors = 0;
    std::int64_t orphansRemoved = 0;
    std::vector<DeleteFailure> deleteFailures;
    std::vector<std::string> marksToWrite;  // ascending
    std::vector<std::string> restored;      // ascending
    bool needsSave = false;
    bool reconcilePending = false;
};

struct MigrationOutcome {
    enum class Kind { migrated, deferred, notNeeded };
    Kind kind = Kind::notNeeded;
    bool hadKey = false;  // migrated
    std::string reason;   // deferred

    static MigrationOutcome migrated(bool hadKey) { return {Kind::migrated, hadKey, {}}; }
    static MigrationOutcome deferred(std::string reason) {
        return {Kind::deferred, false, std::move(reason)};
    }
    static MigrationOutcome notNeeded() { return {}; }
    bool operator==(const MigrationOutcome&) const = default;
};

// The value stored under "pairedDevices" (none when nothing is stored). Never fails.
ListLoad decodeList(const std::optional<platform::SettingValue>& stored);
// The stored form of a list: compact JSON of the array, as bytes. Fails only for a date that is
// not a finite number.
std::expected<Bytes, std::string> encodeList(const std::vector<PairedDevice>& devices);

// The whole keychain read in one search (`PairingSecretStore::loadAll`).
using WholeRead = std::expected<std::map<std::string, Bytes>, SecretStoreError>;

// Reads the whole keychain and reconciles the list with it.
SecretsLoad loadSecrets(const ListLoad& list, const std::set<std::string>& removed,
                        const PairingSecretStore& store, bool reconcilePending, ReferenceDate now);
// Reconciles the list with a whole read made earlier; only the deletions of orphans and stale
// marks go to `store`. A read that failed (a locked keychain) keeps every phone.
SecretsLoad reconcileSecrets(const ListLoad& list, const std::set<std::string>& removed,
                             const WholeRead& items, const PairingSecretStore& store,
                             bool reconcilePending, ReferenceDate now);

// The format the stored pairing data is in: 0 when nothing is stored, none when the value stored
// is not an integer (a hand-edited "2", a 2.0). Only a format that reads below 2 is migrated: the
// migration drops every phone, so a marker that cannot be read never starts it.
std::optional<std::int64_t> storedFormat(const std::optional<platform::SettingValue>& stored);

MigrationOutcome migrate(std::int64_t format, const PairingSecretStore& store,
                         const std::string& account, const std::function<Bytes()>& makeKey);

}  // namespace duvela::PairingRegistry
