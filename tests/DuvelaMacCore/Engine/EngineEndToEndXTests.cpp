// The engine end to end, all real but the phone: under an embedded X server the engine makes its
// virtual display, captures it, encodes and sends it through its stream server on loopback to the
// phone simulator, which holds a link key the engine knows. The test decodes what the phone gets,
// drops and reconnects the phone, lets the linger run out, disconnects as the user, breaks the
// capture, occupies the fixed port and stops the engine at every moment, checking the X server,
// /proc and the run log. These run in real time: each wait is bounded and waits for a state, and
// the linger time is 2 s.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/MacFeatures.h"
#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/PauseMessage.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Codec/NalUnits.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/DuvelaMacCore/Transport/PatternPainter.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/VideoDecoding.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela {
namespace {

using namespace std::chrono_literals;
using testing::PhoneSimulator;

// The real capture with failures a test can cause: stream starts that fail, and a stop report on
// the running stream as the capture service gives when the server stops a stream.
class BreakableCapture final : public platform::CaptureService {
  public:
    class Stream final : public platform::CaptureStream,
                         public std::enable_shared_from_this<Stream> {
      public:
        Stream(std::shared_ptr<platform::CaptureStream> inner,
               std::weak_ptr<platform::CaptureStreamOutput> delegate, BreakableCapture& owner)
            : inner_(std::move(inner)), delegate_(std::move(delegate)), owner_(owner) {}
        // Samples and stops of the inner stream reach the capturer as this stream's own.
        class Relay final : public platform::CaptureStreamOutput {
          public:
            Relay(std::weak_ptr<Stream> outer, std::weak_ptr<platform::CaptureStreamOutput> to)
                : outer_(std::move(outer)), to_(std::move(to)) {}
            void streamDidOutputSample(platform::CaptureStream&,
                                       const platform::CaptureSample& sample) override {
                auto outer = outer_.lock();
                auto to = to_.lock();
                if (outer && to) to->streamDidOutputSample(*outer, sample);
            }
            void streamDidStop(platform::CaptureStream&,
                               const platform::CaptureServiceError& error) override {
                auto outer = outer_.lock();
                auto to = to_.lock();
                if (outer && to) to->streamDidStop(*outer, error);
            }

            void setOuter(std::weak_ptr<Stream> outer) { outer_ = std::move(outer); }

          private:
            std::weak_ptr<Stream> outer_;
            std::weak_ptr<platform::CaptureStreamOutput> to_;
        };
        std::expected<void, platform::CaptureServiceError> addOutput(
            std::weak_ptr<platform::CaptureStreamOutput> output,
            platform::CaptureQueuePost queue) override {
            outputRelay_ = std::make_shared<Relay>(weak_from_this(), std::move(output));
            return inner_->addOutput(outputRelay_, std::move(queue));
        }
        std::expected<void, platform::CaptureServiceError> removeOutput() override {
            return inner_->removeOutput();
        }
        void startCapture(platform::CaptureCompletion completion) override {
            if (owner_.failStarts)
                return completion(std::unexpected(
                    platform::CaptureServiceError{"test", 4, "the capture cannot start"}));
            inner_->startCapture(std::move(completion));
        }
        void stopCapture(platform::CaptureCompletion completion) override {
            inner_->stopCapture(std::move(completion));
        }
        void updateContentFilter(const platform::CaptureDisplay& display,
                                 platform::CaptureCompletion completion) override {
            inner_->updateContentFilter(display, std::move(completion));
        }
        void updateConfiguration(const platform::StreamConfiguration& configuration,
                                 platform::CaptureCompletion completion) override {
            inner_->updateConfiguration(configuration, std::move(completion));
        }
        platform::StreamConfiguration configuration() const override {
            return inner_->configuration();
        }
        void requestFullFrame() override { inner_->requestFullFrame(); }
        void reportStop(const platform::CaptureServiceError& error) {
            if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, error);
        }
        void relayStopsTo(std::shared_ptr<Relay> relay) { stopRelay_ = std::move(relay); }

      private:
        std::shared_ptr<platform::CaptureStream> inner_;
        std::weak_ptr<platform::CaptureStreamOutput> delegate_;
        BreakableCapture& owner_;
        std::shared_ptr<Relay> outputRelay_;
        std::shared_ptr<Relay> stopRelay_;
    };

    explicit BreakableCapture(std::shared_ptr<platform::CaptureService> inner)
        : inner_(std::move(inner)) {}
    void shareableContent(platform::ShareableContentCompletion completion) override {
        inner_->shareableContent(std::move(completion));
    }
    platform::CaptureContentInfo contentInfo(const platform::CaptureDisplay& display) override {
        return inner_->contentInfo(display);
    }
    std::shared_ptr<platform::CaptureStream> makeStream(
        const platform::CaptureDisplay& display, const platform::StreamConfiguration& config,
        std::weak_ptr<platform::CaptureStreamOutput> delegate) override {
        // The inner stream reports its stops to a relay that names the outer stream.
        auto stopRelay = std::make_shared<Stream::Relay>(std::weak_ptr<Stream>(), delegate);
        auto stream = std::make_shared<Stream>(inner_->makeStream(display, config, stopRelay),
                                               delegate, *this);
        stopRelay->setOuter(stream);
        stream->relayStopsTo(stopRelay);
        std::lock_guard lock(mutex_);
        last_ = stream;
        return stream;
    }
    std::shared_ptr<Stream> lastStream() {
        std::lock_guard lock(mutex_);
        return last_.lock();
    }
    std::atomic<bool> failStarts{false};

  private:
    std::shared_ptr<platform::CaptureService> inner_;
    std::mutex mutex_;
    std::weak_ptr<Stream> last_;
};

// An X client that fills a rectangle of the root window with one colour until it is destroyed.
class ColourWindow {
  public:
    ColourWindow(const std::string& displayName, PixelRect where, unsigned long rgb) {
        dpy_ = XOpenDisplay(displayName.c_str());
        if (!dpy_) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = rgb;
        const int screen = DefaultScreen(dpy_);
        window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), static_cast<int>(where.x),
                                static_cast<int>(where.y), static_cast<unsigned>(where.width),
                                static_cast<unsigned>(where.height), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
    }
    ~ColourWindow() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;
    bool ok() const { return dpy_ != nullptr; }

  private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

// What the phone does with each frame: parameter sets first, then the frame's units with start
// codes, into one decoder.
std::vector<std::optional<testing::DecodedPicture>> decodeFrames(
    const std::vector<AssembledFrame>& frames, bool hevc) {
    testing::AnnexBDecoder decoder(hevc);
    std::vector<std::optional<testing::DecodedPicture>> pictures;
    for (const auto& f : frames) {
        if (f.flags.streamIndex() != 0) continue;
        auto payload =
            FramePayload::decode(f.payload, f.flags.contains(PacketFlags::parameterSets));
        std::optional<testing::DecodedPicture> picture;
        if (payload) {
            Bytes annexB;
            for (const auto& set : payload->parameterSets.value_or(std::vector<Bytes>{})) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), set.begin(), set.end());
            }
            if (auto units = platform::NalUnits::lengthPrefixedToAnnexB(payload->frame)) {
                annexB.insert(annexB.end(), units->begin(), units->end());
                picture = decoder.decode(annexB);
            }
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// The threads of this process whose name begins with `prefix`.
int threadsNamed(std::string_view prefix) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) ++found;
    }
    return found;
}

// This process's open sockets.
int openSockets() {
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

// Waits in real time, bounded, for a condition that other threads make true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class EngineEndToEndX : public testing::XDisplayTest {
  protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
        mainThread = std::thread([m = main] { m->run(); });
        onMain([&] { x->deliverEventsOn(main); });

        platform::LinuxCaptureOptions captureOptions;
        captureOptions.displayName = server->displayName();
        auto service = platform::makeLinuxCaptureService(captureOptions);
        ASSERT_TRUE(service);
        capture = std::make_shared<BreakableCapture>(*service);
        platform::LinuxXInputService::Options inputOptions;
        inputOptions.displayName = server->displayName();
        auto input = platform::LinuxXInputService::open(inputOptions);
        ASSERT_TRUE(input) << input.error();
        inputService = *input;

        options.linkSecrets = {phone.linkSecret};
        options.deviceVerifier = [id = phone.deviceID,
                                  key = phone.linkSecret](const std::string& device) {
            return device == id ? StreamServer::DeviceLookup::known(key)
                                : StreamServer::DeviceLookup::unknown();
        };
        options.codec = VideoCodec::h264;
        options.fps = 30;
        options.initialPreset = {400, 300};
        options.lingerS = 2;
        options.quality = StreamQuality::saver;
        socketsBefore = openSockets();
        // Phones report their statistics every half second, as real ones do; a silent phone is
        // dropped after 3 s.
        heartbeat = std::thread([this] {
            for (int beat = 0; beat < 2400 && !ending; ++beat) {
                std::this_thread::sleep_for(100ms);
                if (beat % 5 != 0) continue;
                std::lock_guard lock(phonesMutex);
                for (const auto& p : phones) {
                    const auto seen = p->observed();
                    if (seen.controlState == platform::ConnectionState::ready && !seen.controlEnded)
                        p->send(ControlMessage::receiverStats(ReceiverStatsMessage{}));
                }
            }
        });
    }

    void TearDown() override {
        ending = true;
        if (heartbeat.joinable()) heartbeat.join();
        phones.clear();
        if (engine) stopEngine();
        engine.reset();
        main->stop();
        if (mainThread.joinable()) mainThread.join();
        inputService.reset();
        capture.reset();
        XDisplayTest::TearDown();
        if (HasFailure())
            for (const auto& line : testing::logLines(*logger)) ADD_FAILURE() << line.dump();
    }

    // Runs `f` on the engine's main queue and waits for its result.
    template <class F>
    auto onMain(F f) -> decltype(f()) {
        using R = decltype(f());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        main->post([promise, f]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        });
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the main queue did not answer";
            std::abort();
        }
        return future.get();
    }

    DisplayShareEngine::Services services() {
        DisplayShareEngine::Services s;
        s.main = main;
        s.displays = x;
        s.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            return std::make_shared<CGVirtualDisplayProvider>(x->runtime(), terminationQueue);
        };
        s.sessionEvents = x;
        s.capture = capture;
        s.input = inputService;
        return s;
    }

    void startEngine() {
        auto made = DisplayShareEngine::make(options, logger, services());
        ASSERT_TRUE(made.has_value());
        engine = *made;
        auto started = onMain([&] { return engine->start(); });
        ASSERT_TRUE(started.has_value()) << started.error().description();
        ASSERT_TRUE(eventually([&] { return port().has_value(); }));
    }
    void stopEngine() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        onMain([&] { engine->stop("macStopped", [done] { done->set_value(); }); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    }

    std::optional<std::uint16_t> port() {
        return onMain([&] { return engine->listeningPort(); });
    }
    PhaseKind phaseKind() {
        return onMain([&] { return engine->phase().kind(); });
    }
    bool phaseBecomes(PhaseKind kind, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return phaseKind() == kind; }, limit);
    }
    std::size_t count(std::string_view event) { return testing::logLines(*logger, event).size(); }
    std::string monitors() {
        return testing::runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    }
    // The virtual display of 400 x 300 points at two pixels per point, as xrandr lists it.
    bool virtualDisplayListed() {
        const auto listed = monitors();
        return listed.find(" 800/") != std::string::npos &&
               listed.find("x600/") != std::string::npos;
    }

    // A phone through hello, stream configuration and its video path.
    std::shared_ptr<PhoneSimulator> connectPhone(PhoneSimulator::Identity who, bool video = true) {
        auto simulator = PhoneSimulator::make(
            std::move(who),
            {phoneQueue, platform::systemConnectionFactory(), "127.0.0.1", port().value_or(0)});
        {
            std::lock_guard lock(phonesMutex);
            phones.push_back(simulator);
        }
        simulator->connect();
        if (!simulator->waitUntil(
                [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }))
            return simulator;
        simulator->sendHello();
        if (!simulator->waitUntil([](const auto& o) { return o.streamConfig || o.controlEnded; },
                                  30s))
            return simulator;
        if (!video || !simulator->observed().streamConfig) return simulator;
        simulator->openVideo();
        if (simulator->waitUntil(
                [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }))
            simulator->sendUDPHello();
        return simulator;
    }

    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::AsioMainQueue> main = std::make_shared<platform::AsioMainQueue>();
    std::thread mainThread;
    std::shared_ptr<platform::AsioSerialQueue> terminationQueue =
        platform::AsioSerialQueue::create("test.termination");
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::shared_ptr<BreakableCapture> capture;
    std::shared_ptr<platform::InputService> inputService;
    PhoneSimulator::Identity phone;
    DisplayShareEngine::Options options;
    std::shared_ptr<DisplayShareEngine> engine;
    std::mutex phonesMutex;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    std::atomic<bool> ending{false};
    std::thread heartbeat;
    int socketsBefore = 0;
};

TEST_P(EngineEndToEndX, ThePhoneSeesTheDesktopKeepsItsDisplayThroughADropAndLetsItGoAfterward) {
    startEngine();
    auto first = connectPhone(phone);
    ASSERT_TRUE(first->observed().streamConfig);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    // The features in their order, the server's proof last.
    auto features = MacFeatures::forStreamConfig(false, true);
    features.push_back("macProof");
    EXPECT_EQ(first->observed().streamConfig->features, features);
    EXPECT_EQ(first->observed().streamConfig->width, 800);
    EXPECT_EQ(first->observed().streamConfig->height, 600);
    EXPECT_TRUE(virtualDisplayListed()) << monitors();

    // A moving picture on the left half of the virtual display and a green window on its right
    // half: the green reaches the phone's decoded picture.
    const auto id = onMain([&] { return engine->virtualDisplayID(); });
    ASSERT_TRUE(id);
    const auto pixels = x->facts(*id)->pixelBounds;
    const PixelRect left{pixels.x, pixels.y, pixels.width / 2, pixels.height};
    const PixelRect right{pixels.x + pixels.width / 2, pixels.y, pixels.width / 2, pixels.height};
    testing::PatternPainter painter(server->displayName(), static_cast<int>(left.x),
                                    static_cast<int>(left.y), static_cast<int>(left.width),
                                    static_cast<int>(left.height), 30);
    ColourWindow green(server->displayName(), right, 0x00C800);
    ASSERT_TRUE(green.ok());
    ASSERT_TRUE(first->waitUntil([](const auto& o) { return o.frames.size() >= 30; }, 60s))
        << first->observed().frames.size();
    painter.stop();
    const auto pictures = decodeFrames(first->observed().frames, false);
    ASSERT_GE(pictures.size(), 30u);
    ASSERT_TRUE(pictures.front());
    EXPECT_TRUE(pictures.front()->keyFrame);
    int decoded = 0;
    for (const auto& p : pictures) decoded += p ? 1 : 0;
    EXPECT_GE(decoded, 30);
    const auto& last = *pictures.back();
    const auto centre = last.yuvAt(last.width * 3 / 4, last.height / 2);
    ASSERT_TRUE(centre);
    // Green: both colour differences well below their neutral 128.
    EXPECT_LT((*centre)[1], 100) << (*centre)[0] << " " << (*centre)[1] << " " << (*centre)[2];
    EXPECT_LT((*centre)[2], 100) << (*centre)[0] << " " << (*centre)[1] << " " << (*centre)[2];

    // The phone drops: the engine lingers and the same chain serves it again.
    first->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    auto again = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    EXPECT_TRUE(again->waitUntil([](const auto& o) { return !o.frames.empty(); }, 30s));

    // Dropped again and left: the linger runs out and the display goes.
    again->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    ASSERT_TRUE(phaseBecomes(PhaseKind::listening, 30s));
    const auto removed = testing::logLines(*logger, "engine_chain_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["reason"], "linger_expired");
    EXPECT_FALSE(virtualDisplayListed()) << monitors();
}

// Waits, within a bound, for a key frame the phone decodes whose picture `wanted` accepts.
template <class Wanted>
bool decodesKeyPicture(PhoneSimulator& simulator, Wanted wanted) {
    std::size_t seen = 0;
    for (int round = 0; round < 100; ++round) {
        if (!simulator.waitUntil([&](const auto& o) { return o.frames.size() > seen; }, 30s))
            return false;
        const auto frames = simulator.observed().frames;
        seen = frames.size();
        for (const auto& p : decodeFrames(frames, false))
            if (p && p->keyFrame && wanted(*p)) return true;
    }
    return false;
}

TEST_P(EngineEndToEndX, APhoneThatConnectsToAStillDesktopSeesItsPictureAtOnce) {
    // A window larger than any screen is there before the engine starts: the virtual display shows
    // it from the moment it appears, and nothing draws on it afterwards.
    ColourWindow green(server->displayName(), PixelRect{0, 0, 8192, 8192}, 0x00C800);
    ASSERT_TRUE(green.ok());
    startEngine();
    auto first = connectPhone(phone);
    ASSERT_TRUE(first->observed().streamConfig);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    const auto id = onMain([&] { return engine->virtualDisplayID(); });
    ASSERT_TRUE(id);
    // Green: both colour differences well below their neutral 128 (away from the middle, where
    // the pointer may be).
    auto isGreen = [](const testing::DecodedPicture& p) {
        const auto yuv = p.yuvAt(p.width * 3 / 4, p.height / 4);
        return yuv && (*yuv)[1] < 100 && (*yuv)[2] < 100;
    };
    EXPECT_TRUE(decodesKeyPicture(*first, isGreen));

    // A small change the encoder sends as a difference, after which nothing moves: the last
    // frame the pipeline holds cannot be decoded on its own.
    const auto pixels = x->facts(*id)->pixelBounds;
    const auto before = first->observed().frames.size();
    ColourWindow mark(server->displayName(), PixelRect{pixels.x, pixels.y, 16, 16}, 0xC80000);
    ASSERT_TRUE(mark.ok());
    ASSERT_TRUE(first->waitUntil([&](const auto& o) { return o.frames.size() > before; }, 30s));

    // Back within the linger to the kept chain: the screen has not changed since.
    first->close();
    ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
    auto again = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    EXPECT_EQ(count("engine_chain_ready"), 1u);
    EXPECT_TRUE(decodesKeyPicture(*again, isGreen));
}

TEST_P(EngineEndToEndX, TheUserDisconnectAndABrokenCaptureAreHandledAsTheUserExpects) {
    startEngine();
    // A phone that cannot be told why: kept out for a minute after the user's disconnect.
    auto old = phone;
    std::erase(old.features, std::string(ProtocolFeature::macDisconnect));
    auto first = connectPhone(old);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    onMain([&] { engine->disconnectByUser(); });
    ASSERT_TRUE(phaseBecomes(PhaseKind::listening));
    ASSERT_TRUE(eventually([&] { return count("engine_chain_removed") == 1; }));
    EXPECT_EQ(testing::logLines(*logger, "engine_chain_removed")[0]["reason"], "user_disconnect");
    EXPECT_FALSE(virtualDisplayListed()) << monitors();
    auto refused = connectPhone(old);
    EXPECT_FALSE(refused->observed().streamConfig.has_value());
    EXPECT_EQ(phaseKind(), PhaseKind::listening);

    // Another phone streams; its capture stops and cannot start again.
    PhoneSimulator::Identity second;
    second.deviceID = "PHONE-TWO";
    second.linkSecret = Bytes(32, 0x33);
    options.linkSecrets.push_back(second.linkSecret);
    stopEngine();
    engine.reset();
    options.deviceVerifier = [second](const std::string& device) {
        return device == second.deviceID ? StreamServer::DeviceLookup::known(second.linkSecret)
                                         : StreamServer::DeviceLookup::unknown();
    };
    startEngine();
    auto streaming = connectPhone(second);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    capture->failStarts = true;
    capture->lastStream()->reportStop({"test", 9, "the stream stopped"});
    ASSERT_TRUE(eventually([&] { return count("engine_capture_stopped") == 1; }));
    ASSERT_TRUE(eventually([&] { return count("capture_restart") >= 3; }, 30s));
    ASSERT_TRUE(eventually([&] {
        return onMain([&] { return engine->pausedReasons().contains("captureStopped"); });
    }));
    const auto restarts = testing::logLines(*logger, "capture_restart");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(restarts[i]["attempt"], i + 1);
        EXPECT_EQ(restarts[i]["outcome"], "failed");
    }
    // About 2 s apart on the log's own clock.
    const double gap = restarts[2]["mono_s"].get<double>() - restarts[1]["mono_s"].get<double>();
    EXPECT_GT(gap, 1.5);
    EXPECT_LT(gap, 4.0);
    EXPECT_TRUE(streaming->waitUntil([](const PhoneSimulator::Observed& o) {
        for (const auto& m : o.messages)
            if (auto* p = m.payloadIf<PauseMessage>(); p && p->reason == "captureStopped")
                return true;
        return false;
    }));

    // The capture works again: the stream resumes.
    capture->failStarts = false;
    ASSERT_TRUE(eventually(
        [&] { return onMain([&] { return !engine->pausedReasons().contains("captureStopped"); }); },
        30s));
    const auto before = streaming->observed().frames.size();
    EXPECT_TRUE(streaming->waitUntil([&](const auto& o) { return o.frames.size() > before; }, 30s));
}

TEST_P(EngineEndToEndX, ABusyFixedPortFallsBackOnceAndAStopAtAnyMomentLeavesNothingBehind) {
    // Occupy a port on every address, as another program would.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t busy = ntohs(address.sin_port);
    options.tcpPort = busy;
    options.udpPort = busy;
    socketsBefore = openSockets();

    startEngine();
    ASSERT_TRUE(eventually([&] { return count("engine_port_fallback") == 1; }));
    ASSERT_TRUE(eventually([&] { return port() && *port() != busy; }));
    EXPECT_EQ(phaseKind(), PhaseKind::listening);

    // A stop while the chain is being built, while it streams and while it lingers.
    enum class Moment { building, streaming, lingering };
    for (auto moment : {Moment::building, Moment::streaming, Moment::lingering}) {
        SCOPED_TRACE(static_cast<int>(moment));
        if (!engine) startEngine();
        auto simulator = connectPhone(phone, moment != Moment::building);
        if (moment == Moment::building) {
            ASSERT_TRUE(phaseBecomes(PhaseKind::preparing));
        } else {
            ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
            // Something moves on the display, so that frames follow.
            const auto pixels =
                x->facts(*onMain([&] { return engine->virtualDisplayID(); }))->pixelBounds;
            testing::PatternPainter painter(
                server->displayName(), static_cast<int>(pixels.x), static_cast<int>(pixels.y),
                static_cast<int>(pixels.width), static_cast<int>(pixels.height), 30);
            ASSERT_TRUE(simulator->waitUntil([](const auto& o) { return !o.frames.empty(); }, 30s));
        }
        if (moment == Moment::lingering) {
            // The encoder is rebuilt just before the phone leaves: the new encoder's threads
            // start on the capture queue.
            const auto swaps = count("encoder_swapped");
            onMain([&] { engine->setQuality(StreamQuality::high, "mac"); });
            ASSERT_TRUE(eventually([&] { return count("encoder_swapped") > swaps; }));
            simulator->close();
            ASSERT_TRUE(phaseBecomes(PhaseKind::lingering));
        }
        stopEngine();
        EXPECT_EQ(phaseKind(), PhaseKind::stopped);
        EXPECT_TRUE(simulator->waitUntil([](const auto& o) { return o.controlEnded; }));
        simulator.reset();
        engine.reset();
        {
            std::lock_guard lock(phonesMutex);
            phones.clear();
        }
        EXPECT_FALSE(virtualDisplayListed()) << monitors();
        // The capture queue's thread, and the threads an encoder rebuilt on that queue started
        // (they carry its name), end once the last task holding the encoder has run: the
        // encoder finishes its frames after the stop, without the stop waiting for it.
        EXPECT_TRUE(eventually([] { return threadsNamed("duvela.capture") == 0; }, 10s))
            << threadsNamed("duvela.capture") << " threads";
        EXPECT_TRUE(eventually([&] { return openSockets() <= socketsBefore; }))
            << openSockets() << " sockets, " << socketsBefore << " before";
    }
    ::close(blocker);
}

// The x offset xrandr lists for the monitor whose size entry begins with `widthPrefix` (" 800/"
// for the virtual display), or for the first other monitor when `other` is set.
std::optional<long> monitorX(const std::string& listing, std::string_view widthPrefix, bool other) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto plus = line.find("x");
        if (plus == std::string::npos || line.find('/') == std::string::npos) continue;
        const bool matches = line.find(widthPrefix) != std::string::npos;
        if (matches == other) continue;
        // "<w>/<mm>x<h>/<mm>+<x>+<y>"
        const auto offset = line.find('+', line.find('/'));
        if (offset == std::string::npos) continue;
        return std::strtol(line.c_str() + offset + 1, nullptr, 10);
    }
    return std::nullopt;
}

TEST_P(EngineEndToEndX, APhoneAskingForTheLeftSideGetsTheVirtualDisplayLeftOfTheMainOne) {
    startEngine();
    auto watcher = connectPhone(phone);
    ASSERT_TRUE(phaseBecomes(PhaseKind::streaming));
    ASSERT_TRUE(virtualDisplayListed()) << monitors();
    const auto before = monitors();
    ASSERT_GT(monitorX(before, " 800/", false).value_or(-1),
              monitorX(before, " 800/", true).value_or(0))
        << before;

    // The machine stands on the phone's right: the display goes to the left of the main one.
    SessionSettingsMessage side;
    side.macSide = MacSide::right;
    watcher->send(ControlMessage::sessionSettings(side));
    ASSERT_TRUE(eventually([&] { return count("display_placed") >= 1; }));
    const auto placed = testing::logLines(*logger, "display_placed")[0];
    EXPECT_EQ(placed["placement"], "left");
    EXPECT_EQ(placed["status"], 0);
    const auto listing = monitors();
    const auto virtualX = monitorX(listing, " 800/", false);
    const auto mainX = monitorX(listing, " 800/", true);
    ASSERT_TRUE(virtualX && mainX) << listing;
    EXPECT_LT(*virtualX, *mainX) << listing;
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineEndToEndX, ::testing::ValuesIn(testing::installedXKinds()),
                         testing::xKindTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineEndToEndX);

}  // namespace
}  // namespace duvela
