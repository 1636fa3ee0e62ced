/*
 * Exercises a slot that holds one replaceable handler: firing it empty, replacing and clearing it,
 * clearing it from inside the running handler, outliving a weakly held owner, and swapping
 * handlers while another thread fires. A last test reads the IPv4 addresses of an interface by
 * name.
 */
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaCommon/HandlerSlot.h"
#include "DuvelaCommon/InterfaceAddresses.h"

namespace duvela {
namespace {

TEST(HandlerSlotTest, FiresTheInstalledHandlerOnly) {
    HandlerSlot<int> slot;
    slot.fire(1);  // empty: nothing happens
    std::vector<int> seen;
    slot.set([&](int v) { seen.push_back(v); });
    slot.fire(2);
    slot.set(nullptr);
    slot.fire(3);
    EXPECT_EQ(seen, std::vector<int>{2});
}

TEST(HandlerSlotTest, AHandlerMayClearItsOwnSlotWhileRunning) {
    HandlerSlot<int> slot;
    int calls = 0;
    slot.set([&](int) {
        slot.set(nullptr);
        ++calls;  // the handler is still alive: the fire holds it
    });
    slot.fire(1);
    slot.fire(2);
    EXPECT_EQ(calls, 1);
}

// The handler gets its owner as an argument instead of capturing it, so the slot need not keep the
// owner alive. The reset drops the last strong pointer, and the fire of 7 must then reach nobody.
TEST(HandlerSlotTest, WeakHandlersNeverReachADestroyedOwner) {
    struct Owner {
        int received = 0;
    };
    HandlerSlot<int> slot;
    auto owner = std::make_shared<Owner>();
    slot.setWeak(owner, [](Owner& o, int v) { o.received += v; });
    slot.fire(5);
    EXPECT_EQ(owner->received, 5);
    owner.reset();
    slot.fire(7);  // would be a use after free with a raw capture; ASan watches
}

// The slot is filled before the thread starts and is never cleared, so each fire must find one of
// the two handlers. A lost or doubled call would make the sum differ from 20,000.
TEST(HandlerSlotTest, ConcurrentSetAndFireCallEachFireExactlyOnce) {
    HandlerSlot<int> slot;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    slot.set([&](int) { ++first; });
    constexpr int fires = 20'000;
    std::thread firer([&] {
        for (int i = 0; i < fires; ++i) slot.fire(i);
    });
    for (int i = 0; i < 1000; ++i) {
        if (i % 2) {
            slot.set([&](int) { ++first; });
        } else {
            slot.set([&](int) { ++second; });
        }
    }
    firer.join();
    EXPECT_EQ(first + second, fires);
}

// Relies on a loopback interface that is up with just this IPv4 address. Empty and unknown names
// give an empty list.
TEST(InterfaceAddressesTest, ListsIPv4OfANamedUpInterface) {
    EXPECT_EQ(InterfaceAddresses::ipv4("lo"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(InterfaceAddresses::ipv4("").empty());
    EXPECT_TRUE(InterfaceAddresses::ipv4("no-such-if0").empty());
}

}  // namespace
}  // namespace duvela
