// The list of paired phones as the pairing flow keeps it in memory: adding a newly granted phone
// (possibly as the replacement of one paired before), confirming or abandoning a replacement,
// withdrawing a grant that never reached its phone, removing phones, view-only marks, and the
// pending replacements rebuilt after a relaunch. A plain value without I/O: every change returns
// the `Effects` its owner must carry out (keychain items, removed ids, cached secrets,
// disconnects, saving the list, nicknames, marks). Owned by the pairing flow on the main thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DuvelaMacCore/Trust/PairedDevice.h"

namespace duvela {

struct PairingBook {
    // The owner's limits: phones in the book, and ids kept in the stored removed list.
    static constexpr int deviceLimit = 32;
    static constexpr int removedLimit = 64;

    struct Effects {
        // Delete the link secret ("device:" + id) and the view-only mark ("viewonly:" + id).
        std::vector<std::string> deleteKeys;
        // Add to the stored removed list and mark removed in the secret cache.
        std::vector<std::string> remember;
        // Drop from the secret cache without marking removed.
        std::vector<std::string> forget;
        // End these phones' connections, live or lingering.
        std::vector<std::string> disconnect;
        // Store the list and drop the nicknames of phones no longer listed.
        bool save = false;
        // Whose nickname moves to the phone just added.
        std::optional<std::string> nicknameFrom;
        // Write (true) or delete (false) each id's view-only mark, unless its keys are deleted.
        std::map<std::string, bool> viewOnlyMarks;

        // Appends a nested step's lists and marks (the nested marks win); `save` and
        // `nicknameFrom` are the caller's to set.
        void merge(const Effects& nested);
        bool operator==(const Effects&) const = default;
    };

    struct AddResult {
        bool tooMany = false;
        Effects effects;  // when added

        static AddResult added(Effects effects) { return {false, std::move(effects)}; }
        static AddResult refused() { return {true, {}}; }
        bool operator==(const AddResult&) const = default;
    };

    std::vector<PairedDevice> devices;
    // New phone's id → id of the listed phone it replaces once it has connected.
    std::map<std::string, std::string> pendingReplacements;
    // Phones granted their key whose receipt is not confirmed yet.
    std::set<std::string> pendingGrants;

    AddResult add(const std::string& id, const std::string& name,
                  const std::optional<std::string>& model, ReferenceDate now,
                  const std::optional<std::string>& replacing, int limit);
    bool hasRoom(const std::optional<std::string>& replacing, int limit) const;
    // The phone leaves without being remembered as removed.
    Effects drop(const std::string& id);
    // The phone is removed for good, with every phone its pending replacement was to replace.
    Effects remove(const std::string& id);
    // Every pairing, also ids known only from the keychain's account names.
    Effects removeAll(const std::optional<std::vector<std::string>>& accounts);
    bool grantReceived(const std::string& id);
    std::optional<Effects> grantUndelivered(const std::string& id);
    // A phone connected with a proven identity: settles a replacement either way.
    Effects confirmReplacement(const std::string& id);
    Effects setViewOnly(const std::string& id, bool on);
    std::set<std::string> viewOnlyDeviceIDs() const;
    // Rebuilds the pending replacements from the stored `replaces` fields after a relaunch.
    Effects restoreReplacements();
    std::vector<PairedDevice> devicesExcludingReplaced() const;

    static std::vector<std::string> removedList(const std::vector<std::string>& stored,
                                                const std::vector<std::string>& newlyRemoved,
                                                int limit,
                                                const std::set<std::string>& protectedIDs);

    // The id, the phone it replaces, that one's, ...; a loop ends the chain.
    std::vector<std::string> replacementChain(const std::string& id) const;
    // Listed phones other than `id` whose chain contains it, in list order.
    std::vector<std::string> successors(const std::string& id) const;

    bool operator==(const PairingBook&) const = default;

  private:
    const PairedDevice* find(const std::string& id) const;
    bool isListed(const std::string& id) const { return find(id) != nullptr; }
};

}  // namespace duvela
