// The stream server under a flood, over real sockets on 127.0.0.1, its deadlines in virtual
// time: 500 connections that never start a handshake, 5,000 forged DTLS ClientHellos from as many
// source ports, and an accepted phone that streams garbage. A real phone must still get through,
// and once the deadlines have passed the server's descriptors and memory must be back where they
// started. Its own program, run alone: it opens hundreds of sockets at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <filesystem>
#include <random>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Transport/LoopbackStreamServer.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/NetLoopback.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {
namespace stream_flood_tests {

using testing::PhoneSimulator;
constexpr std::uint64_t secondNs = 1'000'000'000;

std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// The heap in use: what the server holds on to. (Resident pages would also count what the
// address sanitizer keeps in quarantine after it was freed.)
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

using testing::SilentClient;

bool pumpUntil(platform::ManualClock& clock, const std::function<bool()>& done) {
    return testing::pumpUntil(clock, done, std::chrono::seconds(20));
}

// A DTLS 1.2 ClientHello record without a cookie: what a forged source can send.
Bytes clientHello() {
    Bytes body = {0xFE, 0xFD};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));
    body.push_back(0);  // session id
    body.push_back(0);  // no cookie
    for (std::uint8_t byte : {0x00, 0x04, 0xCC, 0xAC, 0x00, 0xA8, 0x01, 0x00}) body.push_back(byte);
    auto u24 = [](Bytes& out, std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    };
    Bytes handshake = {0x01};
    u24(handshake, body.size());
    handshake.insert(handshake.end(), {0x00, 0x00});
    u24(handshake, 0);
    u24(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    Bytes record = {0x16, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    record.push_back(static_cast<std::uint8_t>(handshake.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(handshake.size()));
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

TEST(StreamServerFlood, ARealPhoneGetsThroughAndTheServerRecoversAfterTheDeadlines) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t silentCount =
        std::min<std::size_t>(500, (static_cast<std::size_t>(limit.rlim_cur) - 300) / 2);

    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scoped(*clock);
    auto serverQueue = std::make_shared<platform::ManualQueue>(clock, "duvela.server");
    auto phoneQueue = std::make_shared<platform::ManualQueue>(clock, "phone");
    testing::TemporaryDirectory folder;
    auto logger = *RunLogger::create(folder.path(), "flood", false, std::nullopt);
    PhoneSimulator::Identity identity;
    StreamServer::Options options;
    options.linkSecrets = {identity.linkSecret};
    options.refuseWhileBusy = true;
    options.deviceVerifier = [&](const std::string& id) {
        return id == identity.deviceID ? StreamServer::DeviceLookup::known(identity.linkSecret)
                                       : StreamServer::DeviceLookup::unknown();
    };
    auto callbacks = std::make_shared<testing::ServerCallbacks>();
    auto server = StreamServer::make(options, logger, callbacks->delegates(),
                                     testing::loopbackServices(clock, serverQueue, serverQueue));
    callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
        return StreamConfigMessage::make(session, VideoCodecName::hevc, 1280, 720, 60, udpPort);
    };
    int ready = 0;
    callbacks->onReceiverReady = [&] { ++ready; };
    ASSERT_TRUE(server->start().has_value());
    ASSERT_TRUE(pumpUntil(*clock, [&] { return server->boundUDPPort().has_value(); }));
    const std::uint16_t tcpPort = *server->boundTCPPort();
    const std::uint16_t udpPort = *server->boundUDPPort();

    auto stream = [&](const std::function<void(PhoneSimulator&)>& then) {
        auto phone = PhoneSimulator::make(
            identity, {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", tcpPort});
        phone->connect();
        EXPECT_TRUE(pumpUntil(*clock, [&] {
            return phone->observed().controlState == platform::ConnectionState::ready;
        }));
        phone->sendHello();
        EXPECT_TRUE(pumpUntil(*clock, [&] { return phone->observed().streamConfig.has_value(); }));
        phone->openVideo();
        EXPECT_TRUE(pumpUntil(*clock, [&] {
            return phone->observed().videoState == platform::ConnectionState::ready;
        }));
        int before = ready;
        phone->sendUDPHello();
        EXPECT_TRUE(pumpUntil(*clock, [&] { return ready > before; }));
        then(*phone);
        phone->close();
        pumpUntil(*clock, [&] { return !server->receiverAttached(); });
    };
    auto settle = [&] {
        clock->advance(11 * secondNs);
        clock->runUntil([] { return false; }, std::chrono::milliseconds(100));
    };
    // Once through, so that everything made on first use exists before the baseline.
    stream([](PhoneSimulator&) {});
    settle();
    const std::size_t descriptorsBefore = openDescriptors();
    const std::size_t heapBefore = heapInUse();

    // Connections that never start their handshake.
    {
        std::vector<std::unique_ptr<SilentClient>> silent;
        for (std::size_t i = 0; i < silentCount; ++i) {
            silent.push_back(std::make_unique<SilentClient>(tcpPort));
        }
        auto closed = [&] {
            std::size_t n = 0;
            for (auto& client : silent) n += client->closedByServer() ? 1 : 0;
            return n;
        };
        // All but the two newest make room for those that come after them at once...
        EXPECT_TRUE(pumpUntil(*clock, [&] { return closed() >= silentCount - 2; }));
        // ...and the last two go at their deadline.
        settle();
        EXPECT_TRUE(pumpUntil(*clock, [&] { return closed() == silentCount; }));
    }

    // Forged ClientHellos from as many source ports: each gets a cookie, none a flow.
    {
        const Bytes hello = clientHello();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(udpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int batch = 0; batch < 50; ++batch) {
            std::vector<int> sockets;
            for (int i = 0; i < 100; ++i) {
                int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
                sockets.push_back(fd);
            }
            clock->runUntil([] { return false; }, std::chrono::milliseconds(5));
            for (int fd : sockets) ::close(fd);
        }
        settle();
    }

    // An accepted phone that streams garbage is cut at the first impossible frame.
    stream([&](PhoneSimulator& phone) {
        std::mt19937 random(7);
        Bytes garbage(8 << 20);
        for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
        phone.sendRaw(std::move(garbage));
        EXPECT_TRUE(pumpUntil(*clock, [&] { return phone.observed().controlEnded; }));
    });

    // A real phone still gets its video path.
    int before = ready;
    stream([](PhoneSimulator&) {});
    EXPECT_GT(ready, before);

    settle();
    EXPECT_LE(openDescriptors(), descriptorsBefore + 2);
    EXPECT_LT(heapInUse(), heapBefore + (4u << 20)) << heapBefore << " -> " << heapInUse();
    server->stop("macStopped");
    clock->runUntil([] { return false; }, std::chrono::milliseconds(50));
}

}  // namespace stream_flood_tests
}  // namespace
}  // namespace duvela
