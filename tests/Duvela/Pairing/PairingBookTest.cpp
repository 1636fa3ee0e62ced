// The device book carried out on the model, the settings and the keychain; names and marks.
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/DeviceNicknames.h"
#include "tests/Duvela/Pairing/PairingFlowRig.h"

namespace duvela {
namespace {

using testing::key32;
using testing::PairingRig;
using testing::phone;
using Phase = MacAppModel::Phase;

// A rig after launch with the given phones paired, each with its secret.
PairingFlow& launched(PairingRig& rig, const std::vector<PairedDevice>& devices) {
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    // The list goes into the store before make(), because the launch steps work from what is
    // stored. The format marker 2 set just above sends the launch to the reconcile; without a
    // marker it would migrate and drop these phones.
    rig.storeList(devices);
    // Each phone needs a stored secret of 32 bytes, or the reconcile at launch would take it off
    // the list before the test begins.
    for (const auto& device : devices) rig.fake->items["device:" + device.id] = key32(1);
    auto& flow = rig.make();
    rig.launch();
    // What the launch itself asked of the keychain is dropped here, so a test can compare the
    // recorded calls with its own steps alone.
    rig.fake->calls.clear();
    return flow;
}

// The marks are given in the order C, D, B, A. Deletions come first, then the marks by id: A is
// false and so removed, B and C are saved. D gets no save although its mark is true, since a mark
// written after the deletion would outlive its phone.
TEST(PairingBook, EffectsWriteMarksInIdOrderAndSkipDeletedOnes) {
    PairingRig rig;
    auto& flow = launched(rig, {phone("B"), phone("A"), phone("C"), phone("D")});
    PairingBook::Effects effects;
    effects.deleteKeys = {"D"};
    effects.viewOnlyMarks = {{"C", true}, {"D", true}, {"B", true}, {"A", false}};
    flow.applyPairingEffects(effects);
    // The whole sequence is compared, so a change in order fails the test just as a missing or
    // extra call does.
    EXPECT_EQ(rig.fake->calls,
              (std::vector<std::string>{"remove:device:D", "remove:viewonly:D", "remove:viewonly:A",
                                        "save:viewonly:B", "save:viewonly:C"}));
}

// A removal has to reach the settings, the keychain and the model's memory alike, so the test puts
// a trace of A in each place and looks there afterwards.
TEST(PairingBook, RemovingTheLastPhoneSavesAnEmptyListAndClearsItsTraces) {
    PairingRig rig;
    auto& flow = launched(rig, {phone("A")});
    // The notice and the nickname are set straight in the model, both for A, so that the removal
    // has something to clear.
    rig.model->set(&ModelState::newDeviceNotice,
                   std::optional(NewDeviceNotice::adding(std::nullopt, "iPhone", "A",
                                                         testing::pairingT0, 1, false)));
    rig.model->set(&ModelState::deviceNicknames, std::map<std::string, std::string>{{"A", "仕事"}});
    flow.removeDevice("A");
    EXPECT_TRUE(rig.ids().empty());
    // An empty list is the two bytes [] and not a missing value. A launch that finds no list
    // rebuilds one from the keychain, so the difference decides whether phones can come back.
    EXPECT_EQ(rig.store->data(PairingRegistry::listKey), (Bytes{'[', ']'}));
    EXPECT_FALSE(rig.fake->items.contains("device:A"));
    // The id is remembered as removed, which keeps a later rebuild of the list from restoring A
    // should a secret for it still be found.
    EXPECT_EQ(rig.store->strings(PairingRegistry::removedKey), std::vector<std::string>{"A"});
    EXPECT_FALSE(rig.model->state().newDeviceNotice);
    EXPECT_TRUE(rig.model->state().deviceNicknames.empty());
    // The model keeps secrets in memory as well, so deleting the keychain item alone would not be
    // enough.
    EXPECT_FALSE(rig.model->deviceSecrets().secret("A"));
    // The count is taken after the removal: one phone less one leaves 0.
    EXPECT_EQ(rig.lines("pairing_device_removed").at(0)["count"], 0);
}

// Both rounds start alike, lingering after a stream with A. Removing A ends the linger, removing B
// leaves it alone.
TEST(PairingBook, RemovingTheLingeringPhoneEndsTheLinger) {
    for (const std::string removed : {"A", "B"}) {
        SCOPED_TRACE(removed);
        PairingRig rig;
        auto& flow = launched(rig, {phone("A"), phone("B")});
        // Accepting creates the engine that the checks below read through engines.back(), which
        // must not be called on an empty vector.
        rig.model->startAccepting(true, "macStopped");
        rig.main->runUntilIdle();
        rig.model->set(&ModelState::lastStreamedDeviceID, std::optional<std::string>("A"));
        // The phase is set by hand, so no stream has to run and end first.
        rig.model->set(&ModelState::phase, Phase::lingeringWithoutDeadline());
        flow.removeDevice(removed);
        const bool lingered = removed == "A";
        EXPECT_EQ(rig.lines("pairing_removed_lingering_cleared").size(), lingered ? 1u : 0u);
        const auto& commands = rig.engines.back()->commands;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), EngineCommand::endLinger),
                  lingered ? 1 : 0);
        // The removed phone is disconnected in both rounds, whether or not a linger ended.
        EXPECT_EQ(rig.engines.back()->disconnectedDevices, std::vector<std::string>{removed});
    }
}

TEST(PairingBook, TheRemovedListKeepsIdsWhoseSecretIsStillStored) {
    PairingRig rig;
    auto& flow = launched(rig, {});
    platform::SettingValue::Array old;
    // These are R100 to R159, the oldest first.
    for (int i = 0; i < 60; ++i) old.emplace_back("R" + std::to_string(100 + i));
    (void)rig.store->set(PairingRegistry::removedKey, old);
    // R100 is the oldest entry and would be the first to go. Its secret is still stored, so
    // forgetting the id would let a rebuilt list bring the phone back.
    rig.fake->items["device:R100"] = key32(1);
    std::vector<std::string> added;
    for (int i = 0; i < 10; ++i) added.push_back("N" + std::to_string(i));
    flow.rememberRemovedDevices(added);
    const auto list = rig.store->strings(PairingRegistry::removedKey).value();
    // 60 old ids and 10 new ones make 70, so 6 must go to get down to 64. R100 is passed over and
    // R101 to R106 are dropped, which puts R107 second.
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list.front(), "R100");
    EXPECT_EQ(list[1], "R107");
    EXPECT_EQ(list.back(), "N9");
}

TEST(PairingBook, RemovingEveryPhoneDisconnectsNobody) {
    PairingRig rig;
    auto& flow = launched(rig, {phone("A"), phone("B")});
    // This mark belongs to no listed phone. Clearing the keychain by going through the list would
    // leave it behind.
    rig.fake->items["viewonly:ORPHAN"] = Bytes{1};
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    flow.removeAllDevices();
    EXPECT_TRUE(rig.ids().empty());
    EXPECT_TRUE(rig.fake->items.empty());
    // An engine is there, yet it is given no id to disconnect, unlike in removeDevice, which names
    // the phone it removes.
    EXPECT_TRUE(rig.engines.back()->disconnectedDevices.empty());
    EXPECT_FALSE(rig.model->deviceSecrets().secret("A"));
}

TEST(PairingNames, LabelsAndNicknames) {
    PairingRig rig;
    auto& flow = launched(rig, {phone("A"), phone("B", "Pad")});
    // A missing id is a valid question and has no nickname.
    EXPECT_EQ(flow.nickname(std::nullopt), std::nullopt);
    EXPECT_EQ(flow.nickname("A"), std::nullopt);

    flow.setNickname("A", "Work");
    flow.setNickname("B", "Pad");
    // The nickname comes first and the phone's own name follows in full-width brackets. For B both
    // are "Pad", so the name is shown once.
    EXPECT_EQ(flow.deviceLabel("A", "iPhone"), "Work（iPhone）");
    EXPECT_EQ(flow.displayName(rig.model->state().devices[0]), "Work");
    EXPECT_EQ(flow.deviceLabel("B", "Pad"), "Pad");
    EXPECT_EQ(flow.deviceLabel(std::nullopt, "iPhone"), "iPhone");
    // B's nickname is stored even though it equals the phone's name; the label leaves out the
    // repeat, not the store.
    EXPECT_EQ(DeviceNicknames::load(*rig.store),
              (DeviceNicknames::Nicknames{{"A", "Work"}, {"B", "Pad"}}));

    // The log size is taken first, so the two calls that must change nothing can be checked
    // together.
    const auto logged = rig.lines("pairing_device_nickname").size();
    flow.setNickname("A", "Work");  // unchanged
    flow.setNickname("NOPE", "X");  // not paired
    EXPECT_EQ(rig.lines("pairing_device_nickname").size(), logged);
    // An empty name removes the nickname, which is logged with set as false.
    flow.setNickname("A", "");
    EXPECT_EQ(rig.lines("pairing_device_nickname").back()["set"], false);
    EXPECT_EQ(flow.nickname("A"), std::nullopt);
}

// The names given before a restart are shown after it, and an edit changes only its own phone's
// entry: the others stay as stored, those another copy wrote since included.
TEST(PairingNames, NicknamesOutliveARestartAndAnEditChangesOneEntry) {
    PairingRig rig;
    (void)DeviceNicknames::save({{"A", "Work"}, {"B", "Pad"}}, *rig.store);
    auto& flow = launched(rig, {phone("A"), phone("B"), phone("C")});
    EXPECT_EQ(flow.nickname("A"), "Work");
    EXPECT_EQ(rig.model->state().deviceNicknames,
              (DeviceNicknames::Nicknames{{"A", "Work"}, {"B", "Pad"}}));

    (void)DeviceNicknames::save({{"A", "Work"}, {"B", "Pad"}, {"C", "Home"}}, *rig.store);
    // The store has just gained C behind the model's back, while the model still holds A and B.
    // The edit must start from the stored names, as saving the model's copy would lose C.
    flow.setNickname("A", "Desk");
    EXPECT_EQ(DeviceNicknames::load(*rig.store),
              (DeviceNicknames::Nicknames{{"A", "Desk"}, {"B", "Pad"}, {"C", "Home"}}));
    flow.removeDevice("B");
    EXPECT_EQ(DeviceNicknames::load(*rig.store),
              (DeviceNicknames::Nicknames{{"A", "Desk"}, {"C", "Home"}}));

    PairingRig restarted;
    // The second rig shares the settings and the keychain but has its own model, flow and queue,
    // which is what a restart leaves.
    restarted.store = rig.store;
    restarted.fake = rig.fake;
    // The keychain pointer was copied from the rig's first fake when it was built, so replacing
    // fake alone would leave the flow on the old, empty one.
    restarted.keychain = rig.fake;
    auto& again = restarted.make();
    restarted.launch();
    EXPECT_EQ(again.nickname("A"), "Desk");
    EXPECT_EQ(again.nickname("C"), "Home");
}

// What the stored dictionary may hold is bounded, so that the file always reads back.
TEST(PairingNames, TheStoredNicknamesAreBounded) {
    platform::MemorySettingsStore store;
    platform::SettingValue::Dictionary many;
    // Ten entries too many, then one with an id a character too long and one with a blank name.
    // Loading must come down to exactly maxEntries.
    for (std::size_t i = 0; i < DeviceNicknames::maxEntries + 10; ++i)
        many.emplace("P" + std::to_string(1000 + i), std::string("name"));
    many.emplace(std::string(DeviceNicknames::maxIDLength + 1, 'L'), std::string("long"));
    many.emplace("BLANK", std::string(" "));
    (void)store.set(DeviceNicknames::key, many);
    const auto loaded = DeviceNicknames::load(store);
    EXPECT_EQ(loaded.size(), DeviceNicknames::maxEntries);
    // The size alone would not show whether the overlong id had taken one of the places.
    for (const auto& [id, nickname] : loaded) EXPECT_LE(id.size(), DeviceNicknames::maxIDLength);

    std::set<std::string> paired;
    for (const auto& [id, nickname] : loaded) paired.insert(id);
    paired.insert("NEW");
    // The names are full and each belongs to a paired phone, so there is no place for a new one.
    // Changing an existing entry needs no place and still works.
    EXPECT_FALSE(DeviceNicknames::setting(loaded, "NEW", "Work", paired));
    EXPECT_TRUE(DeviceNicknames::setting(loaded, loaded.begin()->first, "Work", paired));
}

TEST(PairingNames, ViewOnlyMarksAreWrittenOnceAndLogged) {
    PairingRig rig;
    auto& flow = launched(rig, {phone("A")});
    flow.setViewOnly("A", true);
    // The second call finds the mark already set, so it must neither save nor log again.
    flow.setViewOnly("A", true);
    EXPECT_TRUE(rig.model->state().devices[0].isViewOnly());
    EXPECT_EQ(rig.fake->items["viewonly:A"], Bytes{1});
    EXPECT_EQ(std::count(rig.fake->calls.begin(), rig.fake->calls.end(), "save:viewonly:A"), 1);
    EXPECT_EQ(rig.lines("pairing_device_view_only").size(), 1u);
    // The mark is held in the model, in its own keychain item and in the saved list; the three
    // must agree.
    EXPECT_TRUE(PairingRegistry::decodeList(rig.store->value(PairingRegistry::listKey))
                    .devices.at(0)
                    .isViewOnly());
}

TEST(PairingNames, ADemoChangesNamesInMemoryOnly) {
    PairingRig rig;
    // launched() is not used here, as it writes to the store, and this test ends by requiring that
    // store to be empty.
    auto& flow = rig.make("devices");
    const auto id = rig.model->state().devices.at(0).id;
    flow.setNickname(id, "Work");
    flow.setViewOnly(id, true);
    // The demo starts with two phones. The second is removed so that the first can still be asked
    // for its new name.
    flow.removeDevice(rig.model->state().devices.at(1).id);
    EXPECT_EQ(flow.nickname(id), "Work");
    EXPECT_EQ(rig.model->state().devices.size(), 1u);
    EXPECT_TRUE(rig.store->values().empty());
    EXPECT_TRUE(rig.fake->calls.empty());
}

}  // namespace
}  // namespace duvela
