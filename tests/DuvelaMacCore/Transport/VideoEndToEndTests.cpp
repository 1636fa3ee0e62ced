// The whole video road on loopback: a picture drawn on the virtual display under an embedded X
// server, captured, encoded and sent by the sender pipeline through the real stream server over
// DTLS to the phone simulator, which reassembles the frames and asks for what it misses; the test
// converts each frame to Annex B and decodes it with libavcodec as the phone would.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <tuple>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Capture/DisplayCapturer.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/FramePayload.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Codec/NalUnits.h"
#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/DuvelaMacCore/Transport/TailResends.h"
#include "tests/support/LogLines.h"
#include "tests/support/NetLoopback.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/VideoDecoding.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela {
namespace {
namespace video_end_to_end_tests {

using testing::PhoneSimulator;

// The sink between the pipeline and the stream server: passes every batch on and notes when
// each frame's datagrams were handed over.
class RecordingPath final : public FrameSink {
  public:
    explicit RecordingPath(std::shared_ptr<StreamServer> server) : server_(std::move(server)) {}

    bool hasReceiver() const override { return server_->hasReceiver(); }
    // An empty batch is passed on but leaves no handover, so each recorded entry stands for at
    // least one datagram. The handover is built before the batch is moved away, and its time is
    // therefore never later than the moment the server receives it. The lock covers only the push,
    // not the call into the server.
    void sendDatagrams(DatagramBatch batch) override {
        if (!batch.datagrams->empty()) {
            auto h = testing::Handover::of(*batch.datagrams, HostClock::nowNs());
            std::lock_guard lock(mutex_);
            handovers_.push_back(std::move(h));
        }
        server_->sendDatagrams(std::move(batch));
    }
    // Returns a copy made under the lock, so a test can poll it while the pipeline keeps adding
    // entries.
    std::vector<testing::Handover> handovers() {
        std::lock_guard lock(mutex_);
        return handovers_;
    }

  private:
    std::shared_ptr<StreamServer> server_;
    std::mutex mutex_;
    std::vector<testing::Handover> handovers_;
};

// One received frame with the result of decoding it. `decoded` stays empty when the payload does
// not parse, when its units cannot be converted or when the decoder yields no picture.
struct Picture {
    std::uint32_t seq = 0;
    int stream = 0;
    bool keyframe = false;
    bool parameterSets = false;
    std::uint64_t captureNs = 0;
    std::size_t payloadBytes = 0;
    std::optional<testing::DecodedPicture> decoded;
};

// What the phone does with each frame: parameter sets first, then the frame's units with start
// codes, into one decoder per stream.
std::vector<Picture> decodeAll(const std::vector<AssembledFrame>& frames, bool hevc) {
    // Keyed by stream index, because predicted frames refer to earlier frames of their own stream;
    // one decoder shared by all streams would mix up the references.
    std::map<int, std::unique_ptr<testing::AnnexBDecoder>> decoders;
    std::vector<Picture> pictures;
    for (const auto& f : frames) {
        Picture p;
        p.seq = f.frameSeq;
        p.stream = f.flags.streamIndex();
        p.keyframe = f.flags.contains(PacketFlags::keyframe);
        p.parameterSets = f.flags.contains(PacketFlags::parameterSets);
        p.captureNs = f.captureNs;
        p.payloadBytes = f.payload.size();
        auto payload = FramePayload::decode(f.payload, p.parameterSets);
        if (payload) {
            Bytes annexB;
            // A frame without parameter sets gives an empty list here, and only its own units go
            // to the decoder.
            for (const auto& set : payload->parameterSets.value_or(std::vector<Bytes>{})) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), set.begin(), set.end());
            }
            if (auto units = platform::NalUnits::lengthPrefixedToAnnexB(payload->frame)) {
                annexB.insert(annexB.end(), units->begin(), units->end());
                auto& decoder = decoders[p.stream];
                // Made at the first convertible frame of the stream and kept for the later ones,
                // so the decoder's reference pictures survive from frame to frame.
                if (!decoder) decoder = std::make_unique<testing::AnnexBDecoder>(hevc);
                p.decoded = decoder->decode(annexB);
            }
        }
        // Pushed even when nothing was decoded, so the result has exactly one entry per input
        // frame, in the same order. Tests compare its size with the number of frames sent and rely
        // on that.
        pictures.push_back(std::move(p));
    }
    return pictures;
}

class VideoEndToEnd : public ::testing::Test {
  protected:
    // Brings server and phone to the point where video can flow. Must run before makePipeline,
    // which uses the server and logger made here. Each step waits for the state the next one
    // needs.
    void startServer(VideoCodec codec, int width, int height) {
        logger = *RunLogger::create(folder.path(), "video", false, std::nullopt);
        StreamServer::Options options;
        options.linkSecrets = {identity.linkSecret};
        options.deviceVerifier = [this](const std::string& id) {
            if (id == identity.deviceID)
                return StreamServer::DeviceLookup::known(identity.linkSecret);
            return StreamServer::DeviceLookup::unknown();
        };
        server = StreamServer::make(options, logger, callbacks->delegates(),
                                    LinuxEngineServices::serverServices());
        // All the callbacks are assigned before start(), so they are in place when the first
        // listener event or connection arrives.
        callbacks->makeStreamConfig = [codec, width, height](std::uint32_t session,
                                                             std::uint16_t udpPort) {
            return StreamConfigMessage::make(session, wireName(codec), width, height, 60, udpPort);
        };
        callbacks->prepare = [](const ReceiverPeer&, StreamServer::Completion done) { done(); };
        // The counters change only inside recorder.update, and the waits below read them through
        // recorder.waitUntil, which ties the callback's thread to the test's.
        callbacks->onReceiverReady = [this] { recorder.update([&] { ++ready; }); };
        callbacks->onListenerReady = [this](const std::string&, std::optional<std::uint16_t>) {
            recorder.update([&] { ++listening; });
        };
        ASSERT_TRUE(server->start().has_value());
        // The listener callback has to come twice before the test goes on and reads the bound TCP
        // port.
        ASSERT_TRUE(recorder.waitUntil([&] { return listening == 2; }));

        phone = PhoneSimulator::make(identity, {phoneQueue, platform::systemConnectionFactory(),
                                                "127.0.0.1", *server->boundTCPPort()});
        phone->connect();
        // The handshake runs in a fixed order: control connection ready, hello, stream
        // configuration received, video connection ready, UDP hello. Only after the last does the
        // server report the receiver as ready, and a frame taken in before that would have nobody
        // to go to.
        ASSERT_TRUE(phone->waitUntil(
            [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }));
        phone->sendHello();
        ASSERT_TRUE(phone->waitUntil([](const auto& o) { return o.streamConfig.has_value(); }));
        phone->openVideo();
        ASSERT_TRUE(phone->waitUntil(
            [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }));
        phone->sendUDPHello();
        ASSERT_TRUE(recorder.waitUntil([&] { return ready == 1; }));
    }

    // Puts the recording path between pipeline and server, then makes the pipeline known to both
    // of its users: the capture side through pipelineCell and the server through setVideoSender.
    void makePipeline(VideoCodec codec, int width, int height, std::int64_t bitRate,
                      std::int64_t maxInFlight = 2) {
        path = std::make_shared<RecordingPath>(server);
        // Used for the first encoder and also handed to the pipeline, so any encoder it makes
        // later has the same codec and starting bit rate.
        auto factory = [codec, bitRate](std::int64_t w, std::int64_t h) {
            return VideoEncoder::make(EncoderConfig(codec, w, h, 30, bitRate),
                                      RunLogger::disabled("test"), false, false);
        };
        auto first = factory(width, height);
        ASSERT_TRUE(first);
        SenderPipeline::Dependencies d;
        d.server = path;
        d.logger = logger;
        d.maxInFlight = maxInFlight;
        std::weak_ptr<StreamServer> weakServer = server;
        // Gives session 0 if the server is already gone.
        d.sessionIDProvider = [weakServer] {
            auto s = weakServer.lock();
            return s ? s->currentSession() : 0u;
        };
        d.makeEncoder = factory;
        d.workQueue = work;
        d.extrasQueue = extras;
        d.releaseQueue = release;
        pipeline = SenderPipeline::make(*first, d);
        pipelineCell.set(pipeline);
        server->setVideoSender(pipeline);
    }

    // The cell is emptied first, so a picture that capture delivers from now on finds no pipeline
    // in intake and is dropped. The pipeline is then retired and the server stopped last. The null
    // checks cover a test that was skipped or failed before these objects existed.
    void TearDown() override {
        pipelineCell.set({});
        if (pipeline) {
            pipeline->retire();
            pipeline->dropExtras();
        }
        if (server) server->stop("macStopped");
    }

    // Entry point for pictures, called by the tests directly and by the capture callback. The
    // picture is stored under its capture time before the pipeline sees it, so psnrOf can find the
    // source of any frame that reaches the phone.
    void intake(const platform::PixelBufferRef& pb, platform::MediaTime pts) {
        std::uint64_t captureNs = HostClock::nowNs();
        {
            std::lock_guard lock(sourcesMutex);
            // Keys must rise strictly, or a second picture in the same clock tick would replace
            // the first and frames would be compared with the wrong source. If the newest key is
            // 1000 and the clock again says 1000, the picture gets 1001.
            if (!sources.empty() && captureNs <= sources.rbegin()->first)
                captureNs = sources.rbegin()->first + 1;
            sources[captureNs] = pb;
        }
        if (auto p = pipelineCell.get().lock()) p->intake(pb, pts, captureNs, captureNs);
    }
    // The newest source captured at or before the frame's capture time (resends carry the time
    // they were made).
    double psnrOf(const Picture& p) {
        std::lock_guard lock(sourcesMutex);
        // With sources at 100, 200 and 300, a frame captured at 250 makes upper_bound point to
        // 300, and the entry before it, 200, is the source. A frame older than every source, or
        // one that did not decode, scores 0 and so fails any quality threshold.
        auto it = sources.upper_bound(p.captureNs);
        if (it == sources.begin() || !p.decoded) return 0;
        return testing::lumaPSNR(*std::prev(it)->second, *p.decoded);
    }
    // Counts all frames the phone has assembled since it was made, not just new ones, so callers
    // pass a running total.
    bool waitForFrames(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return phone->waitUntil([count](const auto& o) { return o.frames.size() >= count; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }

    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity identity;
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::shared_ptr<platform::AsioSerialQueue> work =
        platform::AsioSerialQueue::create("duvela.sender.work");
    std::shared_ptr<platform::AsioSerialQueue> extras =
        platform::AsioSerialQueue::create("duvela.sender.extras");
    std::shared_ptr<platform::AsioSerialQueue> release =
        platform::AsioSerialQueue::create("utility");
    std::shared_ptr<testing::ServerCallbacks> callbacks =
        std::make_shared<testing::ServerCallbacks>();
    std::shared_ptr<StreamServer> server;
    std::shared_ptr<PhoneSimulator> phone;
    std::shared_ptr<RecordingPath> path;
    std::shared_ptr<SenderPipeline> pipeline;
    // What the server's and the capture's threads reach the pipeline through.
    Locked<std::weak_ptr<SenderPipeline>> pipelineCell;
    testing::Recorder recorder;
    int ready = 0;
    int listening = 0;
    // Guards `sources`, which the capture callback fills while the test's thread may be reading
    // it.
    std::mutex sourcesMutex;
    std::map<std::uint64_t, platform::PixelBufferRef> sources;
};

// Presentation time at 30 frames a second in millionths of a second. Multiplying before dividing
// keeps the rounding from adding up: frame 1 is at 33,333 and frame 30 at exactly 1,000,000.
platform::MediaTime at(int frame) {
    return {frame * 1'000'000LL / 30, 1'000'000, 1, 0};
}

class VideoEndToEndCodec : public VideoEndToEnd,
                           public ::testing::WithParamInterface<VideoCodec> {};

TEST_P(VideoEndToEndCodec, ThreeStreamsSetTheStreamIndexAndEachDecodes) {
    const VideoCodec codec = GetParam();
    startServer(codec, 320, 240);
    makePipeline(codec, 320, 240, 16'000'000, 1);
    // Three streams are the current encoder plus two extras, hence the wait for two extras below.
    pipeline->setDesiredStreams(3);
    intake(testing::testPicture(320, 240, 0), at(0));
    ASSERT_TRUE(waitForFrames(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The extras do not appear at once, so their number is polled. The deadline only ends the
    // loop; the assertion after it decides.
    while (pipeline->extras().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(pipeline->extras().size(), 2u);
    int frame = 1;
    for (int burst = 0; burst < 8; ++burst) {
        std::vector<platform::PixelBufferRef> pictures;
        // The three pictures are drawn before the first is handed over, so the drawing time does
        // not spread the burst out.
        for (int i = 0; i < 3; ++i) pictures.push_back(testing::testPicture(320, 240, frame + i));
        for (auto& p : pictures) {
            intake(p, at(frame));
            ++frame;
        }
        // Flushes the encoders after each burst, so the next one does not meet frames left over
        // from this one.
        pipeline->currentEncoder()->completeFrames();
        for (const auto& e : pipeline->extras()) e.encoder->completeFrames();
    }
    // First call in this test, made after the last flush, so the count includes frame 0 and can be
    // compared with the phone's total.
    const SenderSecond second = pipeline->takeSecond();
    ASSERT_TRUE(waitForFrames(static_cast<std::size_t>(second.sentFrames)));
    auto pictures = decodeAll(phone->observed().frames, codec == VideoCodec::hevc);
    std::set<int> streams;
    std::set<int> started;
    for (const auto& p : pictures) {
        streams.insert(p.stream);
        // insert reports true only for the first frame of each stream. That frame must be a
        // keyframe with parameter sets, since the stream's new decoder has nothing else to start
        // from.
        if (started.insert(p.stream).second) {
            EXPECT_TRUE(p.keyframe && p.parameterSets) << "stream " << p.stream;
        }
        EXPECT_TRUE(p.decoded) << "frame " << p.seq << " of stream " << p.stream;
        EXPECT_GT(psnrOf(p), 35.0) << "frame " << p.seq;
    }
    // Shows that the bursts really were spread over all three streams; the checks in the loop
    // would also pass with one.
    EXPECT_EQ(streams, (std::set<int>{0, 1, 2}));
}

TEST_P(VideoEndToEndCodec, ABitRateChangeReachesTheNextFramesWithinAFifthOfItsTarget) {
    const VideoCodec codec = GetParam();
    constexpr std::int64_t base = 2'000'000;
    startServer(codec, 320, 240);
    makePipeline(codec, 320, 240, base);
    // Hands over one picture at a time and waits until the phone has it, so picture f is also
    // frame f and the ranges given to `rate` below select the intended pictures.
    auto run = [&](int from, int count) {
        for (int f = from; f < from + count; ++f) {
            intake(testing::testPicture(320, 240, f, 24), at(f));
            ASSERT_TRUE(waitForFrames(static_cast<std::size_t>(f) + 1)) << f;
        }
    };
    run(0, 60);
    pipeline->setNetworkScale(0.5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Half of 2,000,000 is 1,000,000. Waiting until the encoder has taken that rate keeps frames
    // of the second run from being encoded at the old one.
    while (pipeline->currentEncoder()->writtenBitRate() != base / 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run(60, 60);
    // Two seconds of media time each, 30 frames a second.
    auto rate = [&](std::uint32_t from, std::uint32_t to) {
        std::size_t bytes = 0;
        for (const auto& f : phone->observed().frames)
            if (f.frameSeq >= from && f.frameSeq < to) bytes += f.payload.size();
        return static_cast<double>(bytes) * 8.0 / (static_cast<double>(to - from) / 30.0);
    };
    // The accepted ranges are 1.6 to 2.4 million before the change and 0.8 to 1.2 million after
    // it.
    EXPECT_NEAR(rate(0, 60), base, base * 0.2);
    EXPECT_NEAR(rate(60, 120), base / 2, base / 2 * 0.2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEndToEndCodec,
                         ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return std::string(rawValue(info.param)); });

// The screen under an embedded X server.
class VideoEndToEndX
    : public VideoEndToEnd,
      public ::testing::WithParamInterface<std::tuple<testing::XKind, VideoCodec>> {
  protected:
    // A skip or fatal failure inside a helper returns only from that helper, so each result is
    // checked before the next step uses what it should have made.
    void SetUp() override {
        testing::startXServer(std::get<0>(GetParam()), xServer);
        if (IsSkipped()) return;
        testing::openXDisplay(*xServer, x);
        if (HasFatalFailure()) return;
        testing::addSmallVirtualDisplay(*x, "Duvela video road", facts);
    }
    // The base class cuts capture off from the pipeline first. The capturer then goes before the
    // queues it runs on, and the display connection before the X server it talks to.
    void TearDown() override {
        VideoEndToEnd::TearDown();
        capturer.reset();
        captureQueue.reset();
        globalQueue.reset();
        x.reset();
        xServer.reset();
    }

    void startCapture() {
        platform::LinuxCaptureOptions options;
        options.displayName = xServer->displayName();
        auto service = platform::makeLinuxCaptureService(options);
        ASSERT_TRUE(service);
        DisplayCapturer::Dependencies deps;
        deps.service = *service;
        deps.permission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
        deps.runtime = CaptureRuntime::on(captureQueue, globalQueue);
        CaptureConfig config(facts.id, 30);
        config.logEachFrame = false;
        capturer = DisplayCapturer::make(config, std::move(deps));
        // The capturer's own host times are ignored: intake stamps each picture itself, because
        // the same stamp must serve as key in `sources` and as the frame's capture time.
        capturer->setOnCompleteFrame(
            [this](const platform::PixelBufferRef& pb, const platform::MediaTime& pts,
                   std::optional<std::uint64_t>, std::uint64_t) { intake(pb, pts); });
        // Shared with the callback, so the promise still exists if the answer comes after the wait
        // below has given up.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        capturer->start([promise](CaptureOutcome<void> o) { promise->set_value(o.has_value()); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_TRUE(future.get());
    }
    void stopCapture() {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        capturer->stop([promise] { promise->set_value(); });
        future.wait_for(std::chrono::seconds(10));
    }

    std::unique_ptr<platform::EmbeddedXServer> xServer;
    std::shared_ptr<platform::LinuxX11Display> x;
    platform::DisplayFacts facts;
    std::shared_ptr<platform::AsioSerialQueue> captureQueue =
        platform::AsioSerialQueue::create("duvela.capture");
    std::shared_ptr<platform::AsioSerialQueue> globalQueue =
        platform::AsioSerialQueue::create("global");
    std::shared_ptr<DisplayCapturer> capturer;
};

TEST_P(VideoEndToEndX, TheScreenReachesThePhoneWholeThroughLossAndDecodesCloseToIt) {
    const VideoCodec codec = std::get<1>(GetParam());
    startServer(codec, 640, 360);
    makePipeline(codec, 640, 360, 4'000'000);
    // Loss begins only after startServer has finished, so the handshake is not subject to it.
    phone->setVideoLoss(0.05, 2024);
    // The painter gets the virtual display's position and size in pixels, so the pattern covers
    // just the area that is captured.
    const auto pixels = facts.pixelBounds;
    testing::PatternPainter painter(xServer->displayName(), static_cast<int>(pixels.x),
                                    static_cast<int>(pixels.y), static_cast<int>(pixels.width),
                                    static_cast<int>(pixels.height), 30);
    startCapture();
    ASSERT_TRUE(waitForFrames(45));
    // No loss from here on, so that the tail resends of the last frame arrive whole.
    phone->setVideoLoss(0);
    painter.stop();
    stopCapture();
    // A frame that waited for the encoder may still go out after the capture stopped; the newest
    // frame's two tail resends follow it within about 650 ms.
    const auto tails = testing::waitForTailResends([&] { return path->handovers(); });
    ASSERT_TRUE(tails) << "the newest frame was resent at the tail twice";
    // Read only after both tail resends, when no newer frame is expected, so it is the final
    // number the phone has to reach.
    const auto sent = static_cast<std::size_t>(pipeline->takeSecond().sentFrames);
    ASSERT_TRUE(waitForFrames(sent));

    const auto observed = phone->observed();
    // Without these two checks the test could pass on a run where nothing was lost and no repair
    // was ever requested.
    EXPECT_GT(observed.fragmentsLost, 0);
    EXPECT_FALSE(observed.nacksSent.empty());
    auto pictures = decodeAll(observed.frames, codec == VideoCodec::hevc);
    ASSERT_EQ(pictures.size(), sent) << "every frame is repaired and arrives";
    EXPECT_TRUE(pictures[0].keyframe && pictures[0].parameterSets);
    // Starts above the threshold and only goes down. A frame that did not decode scores 0, so one
    // such frame makes the worst value 0 whatever the others reach.
    double worst = 99;
    for (const auto& p : pictures) {
        EXPECT_TRUE(p.decoded) << "frame " << p.seq << " did not decode";
        worst = std::min(worst, psnrOf(p));
    }
    EXPECT_GT(worst, 35.0);

    // The last frame went out again 150 ms and 650 ms after it was first handed over; repairs of
    // fragments lost before the loss stopped may come between and are no tail resend.
    // Timers here run on the wall clock, which a loaded machine holds up but never brings
    // forward: only the earliest times are checked (the schedule itself is checked in virtual
    // time by PipelineTest.TheTailOfTheLastFrameOfAStreamGoesOut150And650MillisecondsAfterIt).
    EXPECT_EQ(tails->seq, pictures.back().seq);
    EXPECT_GE(tails->firstMs, 150.0);
    // 650 - 150 = 500 ms between the two resends.
    EXPECT_GE(tails->secondMs - tails->firstMs, 500.0);
    // Counts every datagram seen for the last frame, those of its first sending included, so the
    // total may be higher than that of the resends but not lower.
    std::size_t headers = 0;
    for (const auto& h : observed.datagrams) headers += h.frameSeq == tails->seq ? 1 : 0;
    EXPECT_GE(headers, tails->datagrams) << "the phone saw both tail resends";
}

// Runs each installed kind of X server with both codecs; two kinds would give four tests.
INSTANTIATE_TEST_SUITE_P(EmbeddedServers, VideoEndToEndX,
                         ::testing::Combine(::testing::ValuesIn(testing::installedXKinds()),
                                            ::testing::Values(VideoCodec::hevc, VideoCodec::h264)),
                         [](const auto& info) {
                             // The index becomes part of the name along with the server kind, and
                             // the codec is appended, because test names within a suite must
                             // differ.
                             return testing::xKindTestName({std::get<0>(info.param), info.index}) +
                                    std::string(rawValue(std::get<1>(info.param)));
                         });

}  // namespace video_end_to_end_tests
}  // namespace
}  // namespace duvela
