// The pairing client against a real pairing server over TLS-PSK on loopback sockets.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DuvelaCommon/SecureTransport.h"
#include "DuvelaMacCore/Trust/PairingServer.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/support/PairingClient.h"

namespace duvela {
namespace {
namespace pairing_loopback_tests {

using testing::PairingClient;

// Polls a condition that real I/O on other threads makes true, for at most ten seconds.
template <class Predicate>
bool eventually(Predicate done) {
    // The deadline uses the steady clock, so a change of the system's wall clock cannot shorten or
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        // The condition is tested before the clock on every turn, so one that is already true
        // succeeds without sleeping.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs one ticket through two phones in turn. The first is granted and sends its receipt; the
// second brings the same ticket and must be declined without the owner being asked again.
TEST(PairingLoopbackTest, PhonePairsOnceWithItsReceiptAndTheTicketIsThenSpent) {
    const Bytes token = SecureTransport::randomKey();
    auto server = PairingServer::make(PairingServer::Options(token), RunLogger::disabled("test"),
                                      {platform::AsioSerialQueue::create("duvela.pairing"),
                                       platform::systemListenerFactory(),
                                       {}});
    std::mutex mutex;
    std::vector<std::string> granted;
    std::vector<std::string> undelivered;
    std::vector<PairingServer::Request> requests;
    std::vector<std::thread> owners;
    // Runs on the server's side while the test thread waits, so whatever both touch is guarded by
    // the mutex.
    server->onRequest = [&](PairingServer::Request request, PairingServer::ReplyCallback reply) {
        PairGrantMessage grant;
        grant.macID = "5A1B2C3D-0000-4000-8000-ABCDEFABCDEF";
        grant.name = "Mac";
        grant.key = Bytes(32, 1);
        grant.deviceSecret = SecureTransport::randomKey();
        grant.port = 47123;
        grant.hosts = {"127.0.0.1"};
        grant.linkKey = true;
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        // Numbered after the push, so the first request becomes PHONE-1, the id expected further
        // down.
        grant.deviceID = "PHONE-" + std::to_string(requests.size());
        // The owner answers from another thread, as the application's main thread does.
        owners.emplace_back(
            [reply = std::move(reply), grant] { reply(PairingServer::Reply::grant(grant)); });
    };
    server->onGranted = [&](std::string id) {
        std::lock_guard lock(mutex);
        granted.push_back(std::move(id));
    };
    server->onUndelivered = [&](std::string id) {
        std::lock_guard lock(mutex);
        undelivered.push_back(std::move(id));
    };
    ASSERT_TRUE(server->start().has_value());
    // The port is chosen when the listener comes up, and the ticket needs it, so the ticket can
    // only be made after this wait.
    ASSERT_TRUE(eventually([&] { return server->boundPort().has_value(); }));
    const PairingTicket ticket("5A1B2C3D-0000-4000-8000-ABCDEFABCDEF", "Mac", token, {"127.0.0.1"},
                               *server->boundPort());

    auto phoneQueue = platform::AsioSerialQueue::create("phone");
    PairingClient::Options split;
    split.splitRequest = true;
    auto phone = PairingClient::make(phoneQueue, platform::systemConnectionFactory(), split);
    phone->pair(ticket);
    // Waits for the server's side of the exchange. The grant counts as delivered once the receipt
    // is in, so by then the phone has both read the grant and sent its receipt.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !granted.empty();
    }));
    EXPECT_TRUE(phone->outcome().receiptSent);
    ASSERT_TRUE(phone->outcome().grant.has_value());
    EXPECT_EQ(phone->outcome().grant->deviceID, "PHONE-1");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].host, "127.0.0.1");
        ASSERT_TRUE(requests[0].exporter.has_value());
        EXPECT_EQ(requests[0].exporter->size(), 32u);
    }

    // A new client with the old ticket: the token still opens the TLS session, and the refusal
    // comes as a message inside it.
    auto second = PairingClient::make(phoneQueue, platform::systemConnectionFactory(), {});
    second->pair(ticket);
    ASSERT_TRUE(eventually([&] { return second->outcome().declined.has_value(); }));
    EXPECT_EQ(second->outcome().declined, "ticket_used");
    ASSERT_TRUE(eventually([&] { return phone->finished() && second->finished(); }));

    server->stop();
    // Each thread has to be joined before the vector goes, since destroying a joinable std::thread
    // ends the process.
    for (auto& owner : owners) owner.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(granted, std::vector<std::string>{"PHONE-1"});
    EXPECT_TRUE(undelivered.empty());
    // Still one: the second phone's request never reached the handler.
    EXPECT_EQ(requests.size(), 1u);
}

}  // namespace pairing_loopback_tests
}  // namespace
}  // namespace duvela
