// The video path in virtual time: which UDP flows are admitted, the UDP hello, clock pings and
// NACKs, keepalives and the paced batches of key frames.
#include "tests/DuvelaMacCore/Transport/VirtualStreamServer.h"

#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/NackPayload.h"
#include "tests/DuvelaMacCore/Transport/PipelineFixture.h"

namespace duvela {
namespace {

using testing::PhoneSimulator;

// Drives the UDP side by hand: `flow` opens connections, `datagram` writes what a phone would send
// on them, and `batch` and `makeSender` feed the server's sending side.
class StreamServerVideo : public testing::VirtualStreamServer {
  protected:
    // Returns the phone's end of a new UDP connection from `host`. Nothing has been decided when
    // it returns: the clock has to run before the server admits or refuses the flow, which then
    // shows in peerState, the state of the server's end.
    std::shared_ptr<platform::MemoryConnection> flow(const std::string& host) {
        platform::MemoryDial how;
        how.from = {host, 0, "wlan0"};
        auto connection = network->dial(platform::Transport::udp, *server->boundUDPPort(), how);
        connection->start(phoneQueue);
        return connection;
    }
    // A header that holds just type and session, followed by the payload. It is enough for packets
    // that are judged by these two, such as hello, keepalive and clock ping.
    static Bytes datagram(PacketType type, std::uint32_t session, Bytes payload = {}) {
        Bytes bytes;
        PacketHeader(type, session).encode(bytes);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }
    static DatagramBatch batch(std::vector<Bytes> datagrams, bool paced, bool keyFrame) {
        return {std::make_shared<const std::vector<Bytes>>(std::move(datagrams)), paced, keyFrame,
                false};
    }
    // A sender pipeline on a scripted encoder, sending to `sink`, numbered in the server's
    // session, and set as the server's sender.
    std::shared_ptr<SenderPipeline> makeSender(std::shared_ptr<FrameSink> sink) {
        auto scripted = std::make_shared<testing::ScriptedCompressionSession::State>();
        auto encoder = VideoEncoder::make(EncoderConfig(VideoCodec::hevc, 64, 48, 60, 8'000'000),
                                          logger, false, false, scripted->factory(scripted));
        EXPECT_TRUE(encoder);
        SenderPipeline::Dependencies d;
        d.server = std::move(sink);
        d.logger = logger;
        // The session is asked for when needed, not copied, so a pipeline made before the phone
        // connects still numbers its packets for the later session. The captured pointer is raw
        // and owns nothing: the server has to outlive the calls.
        d.sessionIDProvider = [s = server.get()] { return s->currentSession(); };
        // One manual queue stands in for all three, so the pipeline's steps run in a fixed order
        // and only when the clock is run.
        d.workQueue = d.extrasQueue = d.releaseQueue = work;
        auto pipeline = SenderPipeline::make(*encoder, d);
        server->setVideoSender(pipeline);
        return pipeline;
    }

    std::shared_ptr<platform::ManualQueue> work =
        std::make_shared<platform::ManualQueue>(clock, "duvela.sender.work");
};

TEST_F(StreamServerVideo, OnlyFlowsFromThePhonesHostAreAdmittedAndAtMostFourAtATime) {
    startServer();
    auto early = flow("192.168.1.20");  // before any control connection
    clock->runUntilIdle();
    auto refused = lines("udp_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["wrong_source"], true);
    // Refused even though the address is the phone's own: without a control connection there is no
    // host to compare with.
    EXPECT_EQ(early->peerState(), platform::ConnectionState::cancelled);

    advanceSeconds(61);  // a new refusal window
    auto simulator = connectPhone(phone, false);
    std::vector<std::shared_ptr<platform::MemoryConnection>> pending;
    // These four fill the limit while none has said hello, so flows that are still waiting count
    // towards it.
    for (int i = 0; i < 4; ++i) pending.push_back(flow("192.168.1.20"));
    // The stranger is dialled before the fifth flow on purpose. The first refusal of the new
    // window writes the line, so wrong_source is true and the count is 1; the fifth flow's refusal
    // falls into the same window and adds no line.
    auto stranger = flow("192.168.1.99");
    auto fifth = flow("192.168.1.20");
    clock->runUntilIdle();
    for (const auto& admitted : pending) {
        EXPECT_EQ(admitted->peerState(), platform::ConnectionState::ready);
    }
    EXPECT_EQ(stranger->peerState(), platform::ConnectionState::cancelled);
    EXPECT_EQ(fifth->peerState(), platform::ConnectionState::cancelled);
    refused = lines("udp_refused");
    ASSERT_EQ(refused.size(), 2u);  // one line a minute, counting since the last
    EXPECT_EQ(refused[1]["wrong_source"], true);
    EXPECT_EQ(refused[1]["count"], 1);

    // A ping before the hello: no pong, but its session keeps the flow; another session ends it.
    std::uint32_t session = server->currentSession();
    pending[0]->send(datagram(PacketType::clockPing, session), nullptr);
    pending[1]->send(datagram(PacketType::keepalive, session + 1), nullptr);
    clock->runUntilIdle();
    EXPECT_EQ(pending[0]->peerState(), platform::ConnectionState::ready);
    EXPECT_EQ(pending[1]->peerState(), platform::ConnectionState::cancelled);
    // Ten seconds on, the flows that did not say hello are gone.
    advanceSeconds(10);
    EXPECT_EQ(pending[0]->peerState(), platform::ConnectionState::cancelled);
    // Four were admitted and one ended for its wrong session, so 4 - 1 = 3 time out. The ping with
    // the right session did not spare its flow: only a hello does.
    EXPECT_EQ(lines("udp_pending_timeout").size(), 3u);
}

TEST_F(StreamServerVideo, TheUDPHelloMakesAFlowTheVideoPathAndANewerOneReplacesIt) {
    startServer();
    auto simulator = connectPhone(phone, true);
    ASSERT_EQ(readyCount, 1);
    auto ready = lines("video_path_ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["cipher"], "0xCCAC");
    EXPECT_EQ(ready[0]["max_datagram"], 1400);

    std::uint32_t session = server->currentSession();
    auto second = flow("192.168.1.20");
    clock->runUntilIdle();
    // The same phone and the same session on another flow: the hello alone moves the video path,
    // and the owner is told again.
    second->send(datagram(PacketType::hello, session), nullptr);
    clock->runUntilIdle();
    EXPECT_EQ(readyCount, 2);
    EXPECT_EQ(lines("video_path_ready").size(), 2u);
    // The first flow is the one let go.
    EXPECT_EQ(simulator->observed().videoState, platform::ConnectionState::ready);
    second->send(datagram(PacketType::hello, session + 1), nullptr);
    clock->runUntilIdle();
    auto ignored = lines("udp_hello_ignored");
    ASSERT_EQ(ignored.size(), 1u);
    // `accepted` speaks of the phone, not of this hello: the phone had been accepted, and the
    // hello was ignored for its session number. The next test shows the line with false.
    EXPECT_EQ(ignored[0]["accepted"], true);
}

TEST_F(StreamServerVideo, AHelloOfAPhoneRefusedAsTooOldIsIgnored) {
    startServer();
    PhoneSimulator::Identity old = phone;
    old.protocolVersion = 0;
    auto simulator = makePhone(old);
    // The flow has to be opened between connect and sendHello. At that moment the control
    // connection gives the server a host to admit, but the phone has not yet been refused for its
    // version.
    simulator->connect();
    clock->runUntilIdle();
    auto early = flow("192.168.1.20");  // admitted: it comes from the control connection's host
    clock->runUntilIdle();
    simulator->sendHello();
    clock->runUntilIdle();
    early->send(datagram(PacketType::hello, 12345), nullptr);
    clock->runUntilIdle();
    auto ignored = lines("udp_hello_ignored");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0]["accepted"], false);
    EXPECT_EQ(readyCount, 0);
    // The ignored hello does not leave the flow waiting for its timeout; it is closed as well.
    EXPECT_EQ(early->peerState(), platform::ConnectionState::cancelled);
}

TEST_F(StreamServerVideo, PingsAreAnsweredAndNacksPassedOn) {
    startServer();
    auto sink = std::make_shared<testing::RecordingSink>();
    auto pipeline = makeSender(sink);
    auto simulator = connectPhone(phone, true);
    simulator->sendClockPing();
    clock->runUntilIdle();
    auto seen = simulator->observed();
    ASSERT_FALSE(seen.datagrams.empty());
    const PacketHeader& pong = seen.datagrams.back();
    EXPECT_EQ(pong.type, PacketType::clockPong);
    EXPECT_EQ(pong.sessionID, server->currentSession());
    // Both times are the server's own, so they can be compared with each other; they may be equal
    // because virtual time need not move between them.
    EXPECT_LE(pong.timeB, pong.timeC);
    ASSERT_EQ(seen.clockSamples.size(), 1u);

    std::uint32_t session = server->currentSession();
    // Frames are numbered from 0, so 42 of them make 41 the newest, which is the frame the NACK
    // below names. Each holds 11,000 bytes: nine datagrams of at most 1,200 bytes carry less than
    // 10,800, so there is a tenth fragment and index 9 exists.
    for (int i = 0; i < 42; ++i) {
        EncodedFrame frame;
        frame.data = Bytes(10 * 1100, static_cast<std::uint8_t>(i));
        pipeline->handleEncoded(frame, 0);
    }
    // Throws away the 42 ordinary hand-overs, so that the next take returns repairs alone.
    sink->take();
    PacketHeader header(PacketType::nack, session);
    header.frameSeq = 41;
    // In a NACK this header field carries the attempt number, not a fragment; the fragments asked
    // for are in the payload.
    header.fragIndex = 2;
    Bytes good;
    header.encode(good);
    Bytes payload = *NackPayload::encode(std::vector<std::uint16_t>{3, 9});
    good.insert(good.end(), payload.begin(), payload.end());
    Bytes shortOne;
    header.encode(shortOne);
    // Two bytes for each number, high byte first: 0, 3 is the count and 0, 1 the single index that
    // follows. A count larger than the list makes the whole request void, so fragment 1 is not
    // repaired either.
    for (std::uint8_t byte : {0, 3, 0, 1}) shortOne.push_back(byte);  // says 3, holds 1
    simulator->sendDatagram(good);
    simulator->sendDatagram(shortOne);
    clock->runUntilIdle();
    auto repairs = sink->take();
    ASSERT_EQ(repairs.size(), 1u) << "the pipeline answers the good NACK only";
    std::vector<std::pair<std::uint32_t, std::uint16_t>> fragments;
    for (const auto& d : repairs[0].datagrams) {
        const PacketHeader h = testing::headerOf(d);
        fragments.emplace_back(h.frameSeq, h.fragIndex);
    }
    EXPECT_EQ(fragments, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{41, 3}, {41, 9}}));
    // The same request again is a repeat for the same attempt, and a new one for the next.
    simulator->sendDatagram(good);
    clock->runUntilIdle();
    EXPECT_TRUE(sink->take().empty());
    // Only the attempt changes, from 2 to 3, while frame and fragments stay the same. That is what
    // sets a new request apart from a repeated datagram.
    header.fragIndex = 3;
    Bytes next;
    header.encode(next);
    next.insert(next.end(), payload.begin(), payload.end());
    simulator->sendDatagram(next);
    clock->runUntilIdle();
    EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(StreamServerVideo, KeyFramesGoOutInPacedGroupsAndOtherBatchesAtOnce) {
    startServer();
    // Neither call may wait for a path or be kept for later: the counts taken after connecting
    // would otherwise include them.
    server->sendDatagrams(batch({Bytes(100, 1)}, false, false));  // no video path: dropped
    server->sendKeepalive();
    clock->runUntilIdle();
    auto simulator = connectPhone(phone, true);
    auto video = simulator->observed();
    ASSERT_TRUE(video.videoCipher);

    Fragmenter::FrameInfo info;
    info.sessionID = server->currentSession();
    info.frameSeq = 0;
    info.flags = PacketFlags::keyframe;
    Bytes payload(400);
    // The values wrap at 256, yet no two pieces of ten bytes are alike, so a fragment put in the
    // wrong place would show in the payload compared below.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    // The size limit includes the header, which leaves 10 bytes of payload in each datagram: 400 /
    // 10 = 40 fragments.
    std::vector<Bytes> frame = *Fragmenter::fragments(payload, PacketHeader::size + 10, info);
    ASSERT_EQ(frame.size(), 40u);
    server->sendDatagrams(batch(frame, true, true));
    clock->runUntilIdle();
    EXPECT_EQ(simulator->observed().datagrams.size(), video.datagrams.size() + 16)
        << "the first group goes out at once";
    // Forty fragments leave as 16, 16 and 8, at 0, 1 and 2 ms. Five milliseconds therefore cover
    // the whole frame, and send_ms is 2.0, the time from the first group to the last.
    clock->advance(5'000'000);
    // Three groups, 1 ms apart on the send queue.
    auto sent = lines("keyframe_sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fragments"], 40);
    EXPECT_EQ(sent[0]["send_ms"], 2.0);
    EXPECT_EQ(lines("keyframe_processed").size(), 1u);
    auto seen = simulator->observed();
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_EQ(seen.frames[0].payload, payload);

    server->sendDatagrams(batch({frame[0]}, false, false));
    server->sendKeepalive();
    clock->runUntilIdle();
    // Still one line: the batch above is not marked as a key frame, even though it carries a
    // fragment of one.
    EXPECT_EQ(lines("keyframe_sent").size(), 1u);
    // The keepalive was sent after the batch and arrives after it, so the order of the calls is
    // kept.
    EXPECT_EQ(simulator->observed().datagrams.back().type, PacketType::keepalive);
}

// The send queue rests between the groups of a key frame instead of sleeping through them, so the
// answer to a NACK goes out before the key frame's last group.
TEST_F(StreamServerVideo, ANackIsAnsweredWhileAKeyFrameIsPacedOut) {
    startServer();
    auto simulator = connectPhone(phone, true);
    // Here the server itself is the sink, so both key frame and repair pass through its send
    // queue.
    auto pipeline = makeSender(server);

    constexpr std::size_t fragments = 100;  // seven groups of at most 16
    EncodedFrame key;
    key.keyframe = true;
    // Sized to fill whole datagrams of 1,200 bytes, header included, which gives exactly 100
    // fragments.
    key.data = Bytes(fragments * (1200 - PacketHeader::size), 0x5A);
    const std::size_t before = simulator->observed().datagrams.size();
    pipeline->handleEncoded(key, 0);
    clock->runUntilIdle();
    // Time has not moved since the frame was handed over, so one group is out and the other 84
    // fragments are waiting.
    ASSERT_EQ(simulator->observed().datagrams.size(), before + 16);

    PacketHeader nack(PacketType::nack, server->currentSession());
    nack.frameSeq = 0;
    nack.fragIndex = 1;  // the attempt
    Bytes request;
    nack.encode(request);
    const Bytes missing = *NackPayload::encode(std::vector<std::uint16_t>{3});
    request.insert(request.end(), missing.begin(), missing.end());
    simulator->sendDatagram(request);
    // The NACK is handled while the clock stands still, before the second group is due. The 10 ms
    // that follow cover the six rests left between seven groups.
    clock->runUntilIdle();
    clock->advance(10'000'000);

    auto seen = simulator->observed().datagrams;
    std::vector<std::uint16_t> order;
    for (std::size_t i = before; i < seen.size(); ++i) {
        if (seen[i].type == PacketType::videoFragment && seen[i].frameSeq == 0)
            order.push_back(seen[i].fragIndex);
    }
    // One hundred fragments and at least one repair.
    ASSERT_GE(order.size(), fragments + 1);
    // Fragment 3 also went out in the first group, at position 3, so the search starts behind the
    // first 16 to find the repeat.
    const auto repair = std::find(order.begin() + 16, order.end(), 3);
    // Six full groups hold the indices 0 to 95, so 96 opens the seventh and last group.
    const auto lastGroup = std::find(order.begin(), order.end(), 96);
    ASSERT_NE(repair, order.end()) << "the NACK was answered";
    EXPECT_LT(repair, lastGroup) << "the repair waited for the whole key frame";
    EXPECT_EQ(std::distance(order.begin(), repair), 16) << "the repair followed the first group";
    // The repeated fragment 3 must not make the phone count the frame twice.
    EXPECT_EQ(simulator->observed().frames.size(), 1u);
}

TEST_F(StreamServerVideo, AFailingOrClosedVideoPathEndsTheSession) {
    struct Case {
        const char* name;
        bool readError;  // else the phone's DTLS closes
    };
    startServer();
    // Both cases run on one server, so the second also shows that a phone can connect again after
    // the first session was ended.
    for (const Case& c : {Case{"read error", true}, Case{"closed by the phone", false}}) {
        SCOPED_TRACE(c.name);
        dropped.clear();
        auto simulator = connectPhone(phone, false);
        // The video flow is opened by hand instead of by the simulator, so that the test holds the
        // connection and can break it from either end.
        auto video = flow("192.168.1.20");
        clock->runUntilIdle();
        video->send(datagram(PacketType::hello, server->currentSession()), nullptr);
        clock->runUntilIdle();
        ASSERT_TRUE(server->receiverAttached());
        if (c.readError) {
            // The peer is the server's end, so the error comes up in the server's own reading; the
            // other case closes the phone's end.
            video->peer()->fail(platform::NetError{platform::NetError::Kind::posix, EIO, "io"});
        } else {
            video->cancel();
        }
        clock->runUntilIdle();
        // NACKs could no longer arrive: the session ends instead of streaming on blind.
        EXPECT_FALSE(server->receiverAttached());
        ASSERT_EQ(dropped.size(), 1u);
        // rfind with position 0 can match at the very start alone, which makes this a test for the
        // prefix. The text after it differs between the cases and is printed on failure.
        EXPECT_EQ(dropped[0].rfind("video_error: ", 0), 0u) << dropped[0];
        EXPECT_TRUE(simulator->observed().controlEnded);
    }
}

}  // namespace
}  // namespace duvela
