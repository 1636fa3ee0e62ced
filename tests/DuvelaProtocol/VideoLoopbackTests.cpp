// A sender and a receiver of video datagrams over real UDP sockets on 127.0.0.1, in one thread
// with a virtual clock: the sender drops, reorders, duplicates and replays datagrams on a fixed
// plan and answers the receiver's NACKs; the receiver must rebuild every frame it can, in order
// and byte for byte, report the others lost, and count exactly the faults that were injected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/NackPayload.h"
#include "DuvelaProtocol/Reassembler.h"

namespace duvela {
namespace {
namespace video_loopback_tests {

// Times are counted in nanoseconds, so this is one millisecond and 16 * ms is 16,000,000.
constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint32_t session = 0x5EC7105E;
constexpr int readTimeoutMs = 5000;  // a bound, not a pace: datagrams are already queued

// Owns one descriptor: the constructor opens and binds it and the destructor closes it. Copying is
// deleted because a copy would close the same descriptor twice.
class UdpSocket {
  public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd_, 0);
        // transmit() queues a whole burst before the same thread reads any of it, so the receive
        // buffer has to hold the burst. The kernel may grant less than the 8 MiB asked for.
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        // The port stays zero, so bind lets the kernel choose a free one and getsockname then
        // reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t port() const { return port_; }

    void send(std::uint16_t toPort, const Bytes& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort);
        const auto sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        EXPECT_EQ(sent, static_cast<ssize_t>(datagram.size()));
    }

    // Gives nullopt on a timeout or a socket error, and an empty Bytes for a datagram of zero
    // length.
    std::optional<Bytes> receive() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, readTimeoutMs) != 1) return std::nullopt;
        // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so recv can't cut a
        // datagram short.
        Bytes buffer(65536);
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

enum class Fault {
    none,
    reverse,
    dropOne,
    duplicate,
    holdAcross,
    dropWhole,
    unrecoverable,
    replay
};

constexpr int frameCount = 300;
// Frames 290 to 299 carry no fault. Frame 289 holds a fragment back (289 % 20 is 9) and needs
// frame 290 to follow it.
constexpr int cleanTail = 10;

// A pure function of the frame number, so sizeOf() and the test loop agree on the plan. Frames 15,
// 55, 95 and so on up to 255 are unrecoverable; 295 would be too, but the tail check comes first.
Fault faultOf(int k) {
    if (k >= frameCount - cleanTail) return Fault::none;
    if (k % 40 == 15) return Fault::unrecoverable;
    switch (k % 20) {
        case 2:
            return Fault::reverse;
        case 4:
            return Fault::dropOne;
        case 7:
            return Fault::duplicate;
        case 9:
            return Fault::holdAcross;
        case 12:
            return Fault::dropWhole;
        case 17:
            // A replay repeats a fragment of frame k - 20, which frame 17 doesn't have. The first
            // replay is at frame 57 and repeats part of frame 37.
            return k >= 40 ? Fault::replay : Fault::none;
        default:
            return Fault::none;
    }
}

// Most sizes come from the edge table: an empty frame, a single byte, and steps of one byte around
// 1156 and its double, 2312. Frame 3 gets 1156 bytes, and so does frame 12.
std::size_t sizeOf(int k) {
    static const std::size_t edges[] = {0, 1, 1155, 1156, 1157, 2312, 2313};
    const Fault f = faultOf(k);
    // These two faults need several fragments: a duplicate has to arrive while its frame is still
    // incomplete, and an unrecoverable frame must still show some fragments. Frame 7 gets 3000 +
    // 679 = 3679 bytes.
    if (f == Fault::duplicate || f == Fault::unrecoverable) return 3000 + 97 * k;  // 3+ fragments
    if (k % 9 < 7) return edges[k % 9];
    // Unsigned multiplication wraps, which scatters neighbouring frame numbers over sizes from
    // 1000 to 30,999.
    std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761u;
    return 1000 + (x >> 8) % 30000;
}

// The bytes follow from k alone, so the final check rebuilds the expected frame instead of storing
// what was sent.
Bytes codedFrame(int k) {
    Bytes b(sizeOf(k));
    std::uint32_t x = static_cast<std::uint32_t>(k) + 1;
    for (auto& byte : b) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

const std::vector<Bytes> parameterSets{{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01, 0x60}, {0x44, 0x01}};

// Multiples of 30 leave 0 or 10 modulo 20, so no fault in the plan falls on a keyframe.
bool isKeyframe(int k) {
    return k % 30 == 0;
}

struct Sender {
    UdpSocket socket;
    std::map<std::uint32_t, std::vector<Bytes>> held;  // kept for retransmission
    std::map<std::uint32_t, int> nacksSeen;
    std::set<std::uint32_t> deaf;  // frames whose retransmissions are lost too

    std::vector<Bytes> fragment(int k, std::uint64_t now) {
        Bytes payload;
        PacketFlags flags = PacketFlags::hevc;
        if (isKeyframe(k)) {
            flags.insert({PacketFlags::keyframe, PacketFlags::parameterSets});
            payload = *FramePayload::encode(parameterSets, codedFrame(k));
        } else {
            flags.insert(PacketFlags::droppable);
            payload = *FramePayload::encode(std::nullopt, codedFrame(k));
        }
        auto datagrams = Fragmenter::fragments(
            payload, Fragmenter::defaultDatagramSize,
            {session, static_cast<std::uint32_t>(k), flags, now - 3 * ms, now - 1 * ms, now});
        EXPECT_TRUE(datagrams);
        // The full set is kept before the test removes anything from its own copy; answer()
        // resends from here.
        held[static_cast<std::uint32_t>(k)] = *datagrams;
        return *datagrams;
    }

    // Answers the NACKs waiting on the socket; returns what it resent.
    std::vector<Bytes> answer(std::size_t nackCount) {
        std::vector<Bytes> resent;
        for (std::size_t i = 0; i < nackCount; ++i) {
            auto datagram = socket.receive();
            EXPECT_TRUE(datagram) << "NACK not received";
            // Stop at the first missing NACK, or each remaining one could cost another full read
            // timeout.
            if (!datagram) break;
            auto decoded = PacketHeader::decode(*datagram);
            EXPECT_TRUE(decoded && decoded->header.type == PacketType::nack);
            if (!decoded) continue;
            EXPECT_EQ(decoded->header.sessionID, session);
            const auto missing = NackPayload::decode(decoded->payload);
            EXPECT_TRUE(missing);
            const std::uint32_t seq = decoded->header.frameSeq;
            // Counted before the deaf check, so requests that get no answer are counted too; the
            // test compares these counts with the limit for lost frames.
            ++nacksSeen[seq];
            auto frame = held.find(seq);
            if (frame == held.end() || deaf.contains(seq) || !missing) continue;
            // An empty list asks for the whole frame, not for nothing.
            if (missing->empty()) {
                resent.insert(resent.end(), frame->second.begin(), frame->second.end());
            } else {
                for (auto index : *missing)
                    if (index < frame->second.size()) resent.push_back(frame->second[index]);
            }
        }
        return resent;
    }
};

struct Receiver {
    UdpSocket socket;
    Reassembler reassembler;
    std::vector<Reassembler::Event> events;

    explicit Receiver(const Reassembler::Config& config) : reassembler(config) {}

    void take(std::vector<Reassembler::Event> more) {
        for (auto& e : more) events.push_back(std::move(e));
    }

    // The count must be exactly what was sent: one too many waits for the timeout, one too few
    // leaves a datagram for the next call. A failed ASSERT leaves this method, not the test.
    void receive(std::size_t count, std::uint64_t now) {
        for (std::size_t i = 0; i < count; ++i) {
            auto datagram = socket.receive();
            ASSERT_TRUE(datagram) << "datagram " << i << " of " << count << " not received";
            auto header = PacketHeader::decodeHeader(*datagram);
            ASSERT_TRUE(header);
            ASSERT_EQ(header->sessionID, session);
            // The span views the local datagram, which is gone after this iteration.
            take(
                reassembler.insert(*header, std::span(*datagram).subspan(PacketHeader::size), now));
        }
    }

    // Sends this moment's NACKs; returns how many datagrams they took.
    std::size_t sendNacks(std::uint16_t toPort, std::uint64_t now) {
        std::size_t sent = 0;
        for (const auto& request : reassembler.nackRequests(now)) {
            // A long list may need several datagrams, so the result counts datagrams rather than
            // requests; answer() reads exactly that many.
            for (const auto& list :
                 NackPayload::split(request.missing, Fragmenter::defaultDatagramSize)) {
                PacketHeader header(PacketType::nack, session);
                header.frameSeq = request.frameSeq;
                // In a NACK this header field carries the attempt number.
                header.fragIndex = static_cast<std::uint16_t>(request.attempt);
                Bytes datagram;
                header.encode(datagram);
                const auto payload = NackPayload::encode(list);
                datagram.insert(datagram.end(), payload->begin(), payload->end());
                socket.send(toPort, datagram);
                ++sent;
            }
        }
        return sent;
    }
};

TEST(VideoLoopback, RebuildsEveryFrameOrReportsItLostOverRealUdp) {
    Reassembler::Config config;
    config.lossDeadlineNs = 100 * ms;
    Sender sender;
    Receiver receiver(config);
    // Starts well above zero because fragment() subtracts up to 3 ms from this unsigned value.
    std::uint64_t now = 1'000'000'000;

    std::set<std::uint32_t> expectLost;
    std::uint64_t injectedDuplicates = 0, injectedStale = 0, recoverable = 0;

    // Sends a batch and reads all of it back before returning, so the receiver's socket is empty
    // between calls and the clock stands still within a batch.
    auto transmit = [&](const std::vector<Bytes>& datagrams) {
        for (const auto& d : datagrams) sender.socket.send(receiver.socket.port(), d);
        receiver.receive(datagrams.size(), now);
    };
    // Each round moves the clock 4 ms, collects what poll() reports, sends the NACKs and delivers
    // the answers at once, so a request is answered before the next one can be made.
    auto nackRounds = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            now += 4 * ms;
            receiver.take(receiver.reassembler.poll(now));
            const std::size_t nacks = receiver.sendNacks(sender.socket.port(), now);
            const auto resent = sender.answer(nacks);
            transmit(resent);
        }
    };

    std::vector<Bytes> carried;  // fragments held back to follow the next frame
    for (int k = 0; k < frameCount; ++k) {
        now += 16 * ms;
        auto datagrams = sender.fragment(k, now);
        std::vector<Bytes> wire;
        switch (faultOf(k)) {
            case Fault::none:
                wire = datagrams;
                break;
            case Fault::reverse:
                wire.assign(datagrams.rbegin(), datagrams.rend());
                break;
            case Fault::dropOne:
                wire = datagrams;
                // Removes the middle fragment: index 1 of three, or the last of two. With a single
                // fragment nothing is sent at all, as with dropWhole.
                wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(wire.size() / 2));
                ++recoverable;
                break;
            case Fault::duplicate:
                wire = datagrams;
                // The copy directly follows the original, while later fragments are still to come,
                // so it meets an unfinished frame.
                wire.insert(wire.begin() + 1, datagrams[0]);
                ++injectedDuplicates;
                break;
            case Fault::holdAcross:
                wire.assign(datagrams.begin() + 1, datagrams.end());
                carried.push_back(datagrams[0]);
                transmit(wire);
                continue;  // no NACK round until the held fragment has followed frame k + 1
            case Fault::dropWhole:
                // The wire stays empty, so a later frame has to reveal the gap.
                ++recoverable;
                break;
            case Fault::unrecoverable:
                wire.assign(datagrams.begin() + 1, datagrams.end());
                sender.deaf.insert(static_cast<std::uint32_t>(k));
                expectLost.insert(static_cast<std::uint32_t>(k));
                break;
            case Fault::replay:
                wire = datagrams;
                // Frame k - 20 was delivered long ago, so its fragment is stale. It is still in
                // held, which reaches back 64 frames.
                wire.push_back(sender.held.at(static_cast<std::uint32_t>(k - 20))[0]);
                ++injectedStale;
                break;
        }
        wire.insert(wire.end(), carried.begin(), carried.end());
        carried.clear();
        transmit(wire);
        nackRounds(3);
        // Adding on the left avoids an unsigned underflow for k below 64. At k = 100, frames below
        // 36 are dropped.
        std::erase_if(sender.held,
                      [k](const auto& e) { return e.first + 64 < static_cast<std::uint32_t>(k); });
    }
    // 20 * 4 rounds of 4 ms make 320 ms, well past the 100 ms loss deadline, so frames still open
    // can finish or expire.
    for (int settle = 0; settle < 20; ++settle) nackRounds(4);

    // Every frame comes out once, in order, byte for byte, or is reported lost once.
    std::vector<std::uint32_t> delivered;
    std::set<std::uint32_t> lost;
    for (const auto& e : receiver.events) {
        if (const auto* ready = std::get_if<Reassembler::FrameReady>(&e)) {
            const auto& frame = ready->frame;
            const int k = static_cast<int>(frame.frameSeq);
            delivered.push_back(frame.frameSeq);
            const bool hasSets = frame.flags.contains(PacketFlags::parameterSets);
            EXPECT_EQ(hasSets, isKeyframe(k));
            const auto payload = FramePayload::decode(frame.payload, hasSets);
            ASSERT_TRUE(payload);
            EXPECT_EQ(payload->frame, codedFrame(k)) << "frame " << k;
            if (hasSets) {
                EXPECT_EQ(payload->parameterSets, parameterSets);
            }
            EXPECT_LE(frame.firstFragmentNs, frame.lastFragmentNs);
        } else if (const auto* gone = std::get_if<Reassembler::Lost>(&e)) {
            // The range includes both ends. Testing at the end of the body lets the loop stop even
            // when last is the largest 32-bit value.
            for (std::uint32_t f = gone->first;; ++f) {
                EXPECT_TRUE(lost.insert(f).second) << "lost twice: " << f;
                if (f == gone->last) break;
            }
        } else {
            ADD_FAILURE() << "unexpected resync";
        }
    }
    EXPECT_EQ(lost, expectLost);
    std::vector<std::uint32_t> expectDelivered;
    for (int k = 0; k < frameCount; ++k)
        if (!expectLost.contains(static_cast<std::uint32_t>(k)))
            expectDelivered.push_back(static_cast<std::uint32_t>(k));
    // Comparing vectors checks order, gaps and repeats at once: 293 of the 300 frames, without the
    // 7 lost ones.
    EXPECT_EQ(delivered, expectDelivered);

    const Reassembler& r = receiver.reassembler;
    EXPECT_EQ(r.duplicates(), injectedDuplicates);
    EXPECT_EQ(r.stale(), injectedStale);
    // Frames with a held fragment must not count here: no NACK round runs before that fragment
    // arrives.
    EXPECT_EQ(r.completedAfterNack(), recoverable);
    EXPECT_EQ(r.rejected(), 0u);
    EXPECT_EQ(r.resyncs(), 0u);
    EXPECT_TRUE(r.isIdle());
    // A lost frame lacks one fragment, so each attempt fits one datagram and the count equals the
    // attempts.
    for (auto seq : expectLost) EXPECT_EQ(sender.nacksSeen[seq], config.maxNacksPerFrame) << seq;
    // Without these, a plan changed to inject nothing would still pass the equalities above.
    EXPECT_GT(injectedDuplicates, 0u);
    EXPECT_GT(injectedStale, 0u);
    EXPECT_GT(expectLost.size(), 0u);
    EXPECT_GT(recoverable, 0u);
}

}  // namespace video_loopback_tests
}  // namespace
}  // namespace duvela
