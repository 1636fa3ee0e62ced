// The engine's observers: several watch at once, and one may leave while they are being told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DuvelaMacCore/Engine/EngineObservers.h"
#include "tests/support/FakeEngine.h"

namespace duvela {
namespace {

// The tests drive the observer list directly and then FakeEngine, with lambdas that record each
// call in a local vector or counter. The first two change the list from inside a callback: a
// removal already counts in the round under way, an addition only from the next round on. The last
// takes a FakeEngine through start and stop, where the stop's completion stays pending until
// finishStops runs it.
TEST(EngineObservers, RemovalDuringANotificationIsSafeAndTakesEffectAtOnce) {
    struct Case {
        const char* name;
        int removerIndex;  // which observer removes
        int removedIndex;  // which one it removes
        // Who is told in the round of the removal, in order. When 0 removes 2, observer 2 has not
        // had its turn and is left out; when 1 removes 0, observer 0 was told already, so all
        // three appear.
        std::vector<int> told;
    };
    const std::vector<Case> cases = {
        {"itself", 0, 0, {0, 1, 2}},
        {"a later one", 0, 2, {0, 1}},
        {"an earlier one", 1, 0, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineObservers observers;
        std::vector<int> told;
        // Sized before the loop because the callbacks read it by reference when they run: observer
        // 0 can then name the ID of observer 2, which is added after it.
        std::vector<EngineApi::ObserverID> ids(3);
        for (int i = 0; i < 3; ++i) {
            ids[i] = observers.add({.changed =
                                        [&, i] {
                                            told.push_back(i);
                                            // A remover that is still listed runs again in the
                                            // second round and passes an ID that is already gone.
                                            // That repeat must leave the other two in place.
                                            if (i == c.removerIndex)
                                                observers.remove(ids[c.removedIndex]);
                                        },
                                    .receiverUnpaired = nullptr});
        }
        observers.notifyChanged();
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(observers.size(), 2u);
        told.clear();
        observers.notifyChanged();
        EXPECT_EQ(told.size(), 2u);
    }
}

TEST(EngineObservers, AnObserverAddedWhileTellingWaitsForTheNextChange) {
    EngineObservers observers;
    std::vector<std::string> told;
    observers.add({.changed =
                       [&] {
                           told.push_back("first");
                           // The size is 1 only on the very first call, so one late observer is
                           // added. At the second change told already holds three entries.
                           if (told.size() == 1)
                               observers.add({.changed = [&] { told.push_back("late"); },
                                              .receiverUnpaired = nullptr});
                       },
                   .receiverUnpaired = nullptr});
    // Either callback may be null. This observer has no changed callback, so a change round has to
    // pass over it.
    observers.add({.changed = nullptr,
                   .receiverUnpaired = [&](const std::string& id) { told.push_back(id); }});
    observers.notifyChanged();
    EXPECT_EQ(told, (std::vector<std::string>{"first"}));
    observers.notifyReceiverUnpaired("phone-1");
    observers.notifyChanged();
    EXPECT_EQ(told, (std::vector<std::string>{"first", "phone-1", "first", "late"}));
}

TEST(FakeEngine, StartsFromItsOptionsAndHoldsStopsUntilTheTestEndsThem) {
    EngineOptions options;
    options.quality = StreamQuality::high;
    options.lingerS = 12;
    testing::FakeEngine engine(options);
    EXPECT_EQ(engine.state().settings.quality, StreamQuality::high);
    EXPECT_EQ(engine.state().settings.lingerSeconds, 12);
    EXPECT_EQ(engine.state().pairingPhase.kind, PairingWatch::EnginePhase::Kind::stopped);

    int changes = 0;
    engine.addObserver({.changed = [&] { ++changes; }, .receiverUnpaired = nullptr});
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(engine.state().phase.is(PhaseKind::listening));
    EXPECT_EQ(engine.state().pairingPhase.kind, PairingWatch::EnginePhase::Kind::listening);
    EXPECT_EQ(changes, 1);

    bool done = false;
    engine.stop("macStopped", [&] {
        // The phase is already stopped by the time the completion runs.
        EXPECT_TRUE(engine.state().phase.is(PhaseKind::stopped));
        done = true;
    });
    EXPECT_FALSE(done);
    engine.finishStops();
    EXPECT_TRUE(done);
    EXPECT_EQ(engine.stopReasons, (std::vector<std::string>{"macStopped"}));
    // One change came from the start and one from the stop.
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace duvela
