// The engine under an embedded X server, all real but the phone, for tests that run it end to end
// in real time: each wait is bounded and waits for a state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "app/LinuxEngineServices.h"
#include "tests/support/DisplayShareEngineTestPeer.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XServerFixture.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::testing {

using namespace std::chrono_literals;

// The real capture with failures a test can cause: stream starts that fail, and a stop report on
// the running stream as the capture service gives when the server stops a stream.
class BreakableCapture final : public platform::CaptureService {
  public:
    // Owned by a shared_ptr, as addOutput takes a weak pointer to the stream from itself. Calls go
    // through to the inner stream; only startCapture can be made to fail here, and reportStop adds
    // a stop that the inner stream knows nothing of.
    class Stream final : public platform::CaptureStream,
                         public std::enable_shared_from_this<Stream> {
      public:
        // The owner is held by reference, so the BreakableCapture must outlive each start made on
        // its streams.
        Stream(std::shared_ptr<platform::CaptureStream> inner,
               std::weak_ptr<platform::CaptureStreamOutput> delegate, BreakableCapture& owner)
            : inner_(std::move(inner)), delegate_(std::move(delegate)), owner_(owner) {}
        // Samples and stops of the inner stream reach the capturer as this stream's own.
        class Relay final : public platform::CaptureStreamOutput {
          public:
            // Both ends are weak. The outer stream owns its relays, so a strong pointer back to it
            // would be a cycle and the stream would not be freed.
            Relay(std::weak_ptr<Stream> outer, std::weak_ptr<platform::CaptureStreamOutput> to)
                : outer_(std::move(outer)), to_(std::move(to)) {}
            // The stream passed in is the inner one, which the receiver has never seen, so the
            // outer one is named instead. Both ends stay locked for the length of the call, and a
            // sample that comes after either is gone is dropped.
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

            // Fills in the outer stream later, because the inner stream needs its stop delegate
            // before the outer stream can be built around it.
            void setOuter(std::weak_ptr<Stream> outer) { outer_ = std::move(outer); }

          private:
            std::weak_ptr<Stream> outer_;
            std::weak_ptr<platform::CaptureStreamOutput> to_;
        };
        std::expected<void, platform::CaptureServiceError> addOutput(
            std::weak_ptr<platform::CaptureStreamOutput> output,
            platform::CaptureQueuePost queue) override {
            // The inner stream takes its output as a weak pointer, so this member is what keeps
            // the relay alive. Without it the relay would go when this call returns and no sample
            // would arrive.
            outputRelay_ = std::make_shared<Relay>(weak_from_this(), std::move(output));
            return inner_->addOutput(outputRelay_, std::move(queue));
        }
        std::expected<void, platform::CaptureServiceError> removeOutput() override {
            return inner_->removeOutput();
        }
        void startCapture(platform::CaptureCompletion completion) override {
            // The flag is read at each start, so a test can fail one attempt and let the next
            // succeed. The completion runs on the caller's thread before startCapture returns, and
            // the inner stream is not started.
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
        // Goes straight to the delegate on the calling thread and leaves the inner stream as it
        // is: the real capture runs on until someone calls stopCapture. Does nothing once the
        // delegate is gone.
        void reportStop(const platform::CaptureServiceError& error) {
            if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, error);
        }
        // Takes ownership of the relay that makeStream gave the inner stream as a weak pointer;
        // otherwise it would die at the end of makeStream and real stops would be lost.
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
        // A stop reported before this line is dropped, as the relay has no outer stream to name
        // yet.
        stopRelay->setOuter(stream);
        stream->relayStopsTo(stopRelay);
        // Tests ask for the last stream from their own thread while the engine may be making
        // another.
        std::lock_guard lock(mutex_);
        last_ = stream;
        return stream;
    }
    // The newest stream only; null before the first makeStream and once that stream is destroyed.
    // The returned pointer keeps it alive while the test uses it.
    std::shared_ptr<Stream> lastStream() {
        std::lock_guard lock(mutex_);
        return last_.lock();
    }
    std::atomic<bool> failStarts{false};

  private:
    std::shared_ptr<platform::CaptureService> inner_;
    std::mutex mutex_;
    // Weak, so that remembering the stream does not prolong its life after the engine lets it go.
    std::weak_ptr<Stream> last_;
};

// This process's open sockets.
inline int openSockets() {
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor can be closed by another thread between the listing and this read; the
        // error code makes that entry skipped instead of throwing. The listing's own descriptor is
        // a directory and does not count.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

// Waits in real time, bounded, for a condition that other threads make true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 60s) {
    // The condition runs on the calling thread and is checked before the clock, so one that
    // already holds returns without a sleep. A slow condition can overrun the limit, as the
    // deadline is looked at only between checks.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An engine under an embedded X server with its real capture (breakable), input, stream server on
// loopback and phones that report every half second; the engine runs on its own main thread.
class EngineXRig : public XDisplayTest {
  protected:
    void SetUp() override {
        XDisplayTest::SetUp();
        // Without a usable X server nothing below is built, so TearDown has to cope with a null
        // engine, empty services and threads that never started.
        if (IsSkipped() || HasFatalFailure()) return;
        logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
        // The thread must run before the first onMain, which would otherwise wait out its 30 s and
        // abort. The lambda holds its own pointer to the queue.
        mainThread = std::thread([m = main] { m->run(); });
        // The program's services on the private X server, without the system buses; the X
        // connection belongs to the main queue, so they are opened there.
        auto opened = onMain([&] {
            return LinuxEngineServices::open(
                {.main = main, .x = x, .logger = logger, .systemBuses = false});
        });
        ASSERT_TRUE(opened) << opened.error();
        built = std::move(*opened);
        capture = std::make_shared<BreakableCapture>(built->services.capture);
        inputService = built->services.input;

        options.linkSecrets = {phone.linkSecret};
        // The verifier copies the id and secret, so it does not reach back into the rig. Only the
        // rig's own phone is known; a test with another identity meets an unknown device.
        options.deviceVerifier = [id = phone.deviceID,
                                  key = phone.linkSecret](const std::string& device) {
            return device == id ? StreamServer::DeviceLookup::known(key)
                                : StreamServer::DeviceLookup::unknown();
        };
        options.codec = VideoCodec::h264;
        options.fps = 30;
        options.initialPreset = {400, 300};
        // Short, so that a test which waits for the linger to end spends about two real seconds on
        // it.
        options.lingerS = 2;
        options.quality = StreamQuality::saver;
        // Taken after the services are open and before an engine or phone exists, so a test can
        // compare a later count with it to see whether sockets were left open.
        socketsBefore = openSockets();
        // Phones report their statistics every half second, as real ones do; a silent phone is
        // dropped after 3 s.
        heartbeat = std::thread([this] {
            // 2400 beats of 100 ms bound the thread to about four minutes. The short beat lets it
            // notice `ending` soon, so the join in TearDown does not wait for a whole report
            // interval.
            for (int beat = 0; beat < 2400 && !ending; ++beat) {
                std::this_thread::sleep_for(100ms);
                // Beats 0, 5, 10 and so on send: five beats of 100 ms make the half second.
                if (beat % 5 != 0) continue;
                std::lock_guard lock(phonesMutex);
                for (const auto& p : phones) {
                    const auto seen = p->observed();
                    // A phone still connecting, or whose control connection has ended, is passed
                    // over.
                    if (seen.controlState == platform::ConnectionState::ready && !seen.controlEnded)
                        p->send(ControlMessage::receiverStats(ReceiverStatsMessage{}));
                }
            }
        });
    }

    // The order matters. The heartbeat is joined first, so the phones can be cleared without the
    // lock. The engine stops while the main thread still runs, because stopEngine posts to it and
    // waits. Only then is the queue stopped and its thread joined, and the input, capture and
    // services go after that, when no work on the main queue can still use them.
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
        built.reset();
        XDisplayTest::TearDown();
        // The log is added to the output only for a failed test. The folder is a member, so it
        // still exists here.
        if (HasFailure())
            for (const auto& line : testing::logLines(*logger)) ADD_FAILURE() << line.dump();
    }

    // Runs `f` on the engine's main queue and waits for its result.
    template <class F>
    auto onMain(F f) -> decltype(f()) {
        using R = decltype(f());
        // Shared by the caller and the posted work, so the promise lives until both are done with
        // it.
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
        // Aborts instead of returning: there is no value of R to give back, and the posted work
        // may still hold references into the caller's frame.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the main queue did not answer";
            std::abort();
        }
        return future.get();
    }

    // The program's own services with two replaced: the display provider uses this rig's X runtime
    // and termination queue, and the capture is the breakable one. The provider maker captures the
    // rig, so an engine built on it must not outlive the rig.
    DisplayShareEngine::Services services() {
        DisplayShareEngine::Services s = built->engineServices();
        s.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            return std::make_shared<CGVirtualDisplayProvider>(x->runtime(), terminationQueue);
        };
        s.capture = capture;
        return s;
    }

    // The engine is started on the main queue, and the port is then polled, as a successful start
    // does not yet mean that a phone can connect. A failed ASSERT leaves only this function, so
    // the calling test goes on unless it checks for it.
    void startEngine() {
        auto made = DisplayShareEngine::make(options, logger, services());
        ASSERT_TRUE(made.has_value());
        engine = *made;
        auto started = onMain([&] { return api().start(); });
        ASSERT_TRUE(started.has_value()) << started.error().description();
        ASSERT_TRUE(eventually([&] { return port().has_value(); }));
    }
    // The wait for the callback is outside onMain, so the main queue stays free to finish the
    // stop. The promise is shared because the callback may come after a timeout has ended this
    // function.
    void stopEngine() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        onMain([&] { api().stop("macStopped", [done] { done->set_value(); }); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    }

    // The engine as the application holds it.
    EngineApi& api() { return *engine; }

    std::optional<std::uint16_t> port() {
        return onMain([&] { return api().state().port; });
    }
    PhaseKind phaseKind() {
        return onMain([&] { return api().state().phase.kind(); });
    }
    // Each check is a round trip through the main queue, about 10 ms apart, so a phase that comes
    // and goes between two checks can be missed.
    bool phaseBecomes(PhaseKind kind, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return phaseKind() == kind; }, limit);
    }
    std::size_t count(std::string_view event) { return testing::logLines(*logger, event).size(); }
    std::string monitors() {
        return testing::runXTool(server->displayName(), {"xrandr", "--listmonitors"});
    }
    // The virtual display of 400 x 300 points at two pixels per point, as xrandr lists it.
    bool virtualDisplayListed() {
        // xrandr writes a monitor as 800/211x600/158+0+0, pixels before each slash and millimetres
        // after it. 400 x 300 points doubled give 800 and 600; the leading space keeps 1800 from
        // matching.
        const auto listed = monitors();
        return listed.find(" 800/") != std::string::npos &&
               listed.find("x600/") != std::string::npos;
    }

    // Engines on this rig's services, one per call, as the application's model makes them.
    EngineMaker engineMaker() {
        // TearDown stops only the rig's own `engine`, so whoever holds an engine made here has to
        // stop it before the rig goes.
        return [this](EngineOptions o, std::shared_ptr<RunLogger> l)
                   -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
            auto made = DisplayShareEngine::make(std::move(o), std::move(l), services());
            if (!made) return std::unexpected(made.error());
            return std::shared_ptr<EngineApi>(std::move(*made));
        };
    }

    // A phone through hello, stream configuration and its video path; to the rig's own engine
    // unless another port is given (an engine the test's model made).
    std::shared_ptr<PhoneSimulator> connectPhone(PhoneSimulator::Identity who, bool video = true,
                                                 std::optional<std::uint16_t> at = std::nullopt) {
        // Without `at`, the rig's engine must exist, as port() asks it for its state. Port 0 is
        // passed when it has none, and no connection comes of that.
        auto simulator =
            PhoneSimulator::make(std::move(who), {phoneQueue, platform::systemConnectionFactory(),
                                                  "127.0.0.1", at ? *at : port().value_or(0)});
        {
            // Listed before it connects, so the heartbeat covers the phone as soon as its control
            // connection is ready. The list also keeps the phone alive until TearDown if the test
            // drops the returned pointer.
            std::lock_guard lock(phonesMutex);
            phones.push_back(simulator);
        }
        simulator->connect();
        // A step that does not come about returns the phone as it stands and records no test
        // failure; the test has to look at observed() to see how far it got.
        if (!simulator->waitUntil(
                [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }))
            return simulator;
        simulator->sendHello();
        // The end of the control connection also ends the wait, so a refused phone returns at once
        // and not after 30 s.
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

    // Declared before the logger, so it is destroyed after it and the log's directory outlasts the
    // rig's pointer to the log.
    testing::TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    std::shared_ptr<platform::AsioMainQueue> main = std::make_shared<platform::AsioMainQueue>();
    std::thread mainThread;
    std::shared_ptr<platform::AsioSerialQueue> terminationQueue =
        platform::AsioSerialQueue::create("test.termination");
    std::shared_ptr<platform::AsioSerialQueue> phoneQueue =
        platform::AsioSerialQueue::create("test.phone");
    std::optional<LinuxEngineServices> built;
    std::shared_ptr<BreakableCapture> capture;
    std::shared_ptr<platform::InputService> inputService;
    PhoneSimulator::Identity phone;
    DisplayShareEngine::Options options;
    std::shared_ptr<DisplayShareEngine> engine;
    // Guards `phones` between connectPhone and the heartbeat.
    std::mutex phonesMutex;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    std::atomic<bool> ending{false};
    std::thread heartbeat;
    int socketsBefore = 0;
};

}  // namespace duvela::testing
