// Sending a frame's datagrams with segmentation offload: runs of equal datagrams leave as one
// message and must arrive as the same datagrams, in the same order, as one message each would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <numeric>

#include "Platform/Net/LinuxSocketSupport.h"

namespace duvela::platform::linuxnet {
namespace {

std::vector<std::size_t> endsOf(const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> ends;
    std::size_t end = 0;
    for (std::size_t size : sizes) ends.push_back(end += size);
    return ends;
}

TEST(SegmentRuns, CutsWhereTheKernelCouldNot) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // count, segment size
    };
    const std::vector<std::size_t> seventy(70, 900);
    std::vector<std::size_t> bigThenSmall(60, 1400);
    bigThenSmall.push_back(10);
    const Case cases[] = {
        {"empty", {}, {}},
        {"one", {900}, {{1, 900}}},
        {"a frame with a short tail", {1200, 1200, 1200, 700}, {{4, 1200}}},
        {"a shorter datagram closes a run", {1200, 700, 1200, 1200}, {{2, 1200}, {2, 1200}}},
        {"a longer datagram starts one", {700, 1200, 1200}, {{1, 700}, {2, 1200}}},
        {"at most 64 a message", seventy, {{64, 900}, {6, 900}}},
        // 46 * 1400 = 64400: the 47th would pass the byte limit.
        {"at most the byte limit", bigThenSmall, {{46, 1400}, {15, 1400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ends = endsOf(c.sizes);
        auto runs = segmentRuns(ends);
        ASSERT_EQ(runs.size(), c.runs.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, next);
            EXPECT_EQ(runs[i].count, c.runs[i].first);
            EXPECT_EQ(runs[i].segmentSize, c.runs[i].second);
            EXPECT_EQ(
                runs[i].bytes,
                std::accumulate(c.sizes.begin() + runs[i].first,
                                c.sizes.begin() + runs[i].first + runs[i].count, std::size_t{0}));
            EXPECT_LE(runs[i].bytes, maxSegmentedBytes);
            next += runs[i].count;
        }
        EXPECT_EQ(next, c.sizes.size());
    }
}

class LoopbackPair {
  public:
    explicit LoopbackPair(int protocol = 0) {
        receiver_ = ::socket(AF_INET, SOCK_DGRAM, protocol);
        int buffer = 8 << 20;
        ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        peer_.length = sizeof(sockaddr_in);
        ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&peer_.storage), &peer_.length);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, protocol);
    }
    ~LoopbackPair() {
        ::close(receiver_);
        ::close(sender_);
    }
    bool open() const { return receiver_ >= 0 && sender_ >= 0; }
    int sender() const { return sender_; }
    const SocketAddress& peer() const { return peer_; }

    // Every datagram that arrives within two seconds, until `count` have.
    std::vector<Bytes> receive(std::size_t count) {
        std::vector<Bytes> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{receiver_, POLLIN, 0};
            if (::poll(&descriptor, 1, 100) <= 0) continue;
            Bytes datagram(70000);
            const ssize_t n = ::recv(receiver_, datagram.data(), datagram.size(), 0);
            if (n < 0) break;
            datagram.resize(static_cast<std::size_t>(n));
            got.push_back(std::move(datagram));
        }
        return got;
    }

  private:
    int receiver_ = -1;
    int sender_ = -1;
    SocketAddress peer_;
};

// Datagrams of the given sizes, packed back to back, each filled with its own index.
std::pair<Bytes, std::vector<std::size_t>> packed(const std::vector<std::size_t>& sizes) {
    Bytes bytes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        bytes.insert(bytes.end(), sizes[i], static_cast<std::uint8_t>(i));
    }
    return {bytes, endsOf(sizes)};
}

std::vector<std::size_t> frameSizes() {
    std::vector<std::size_t> sizes(70, 1229);  // a key frame longer than one message
    sizes.push_back(517);
    sizes.insert(sizes.end(), {1229, 1229, 61, 1452, 1452, 1452, 13});
    return sizes;
}

// Sends a frame's datagrams through `pair` and checks that they arrive whole, in order.
void sendFrameAndExpectItWhole(LoopbackPair& pair, std::atomic<bool>& segmentation) {
    const auto sizes = frameSizes();
    auto [bytes, ends] = packed(sizes);
    int code = 0;
    EXPECT_EQ(
        sendPackedSegmented(pair.sender(), &pair.peer(), bytes.data(), ends, segmentation, &code),
        sizes.size());
    EXPECT_EQ(code, 0);
    const auto got = pair.receive(sizes.size());
    ASSERT_EQ(got.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i], Bytes(sizes[i], static_cast<std::uint8_t>(i))) << "datagram " << i;
    }
}

TEST(SegmentedSend, DatagramsArriveAsSentInOrder) {
    LoopbackPair pair;
    std::atomic<bool> segmentation{true};
    sendFrameAndExpectItWhole(pair, segmentation);
}

TEST(SegmentedSend, ARefusedOffloadFallsBackToOneMessageADatagram) {
    // The kernel refuses to cut UDP-Lite datagrams, as it does where the way out cannot.
    LoopbackPair pair(IPPROTO_UDPLITE);
    if (!pair.open()) GTEST_SKIP() << "this kernel has no UDP-Lite";
    std::atomic<bool> segmentation{true};
    sendFrameAndExpectItWhole(pair, segmentation);
    EXPECT_FALSE(segmentation.load());
    // Later batches go straight to one message a datagram.
    sendFrameAndExpectItWhole(pair, segmentation);
}

}  // namespace
}  // namespace duvela::platform::linuxnet
