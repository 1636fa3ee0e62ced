// The display share engine in virtual time: every queue is a manual queue on one manual clock
// (installed as the program's clock), the displays are scripted with a 1440 x 900 main display,
// capture is scripted over whatever displays are online, encoders are scripted sessions, the
// stream server runs on the in-memory network and phones are phone simulators. Tests advance the
// clock instead of sleeping and read what the engine logged.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "Platform/Capture/ScriptedCaptureService.h"
#include "Platform/Compute/GPUCompute.h"
#include "Platform/Display/ScriptedDisplaySystem.h"
#include "Platform/Display/VirtualDisplayClasses.h"
#include "Platform/Input/RecordingInputService.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Power/DisplayWake.h"
#include "Platform/Power/PowerMode.h"
#include "Platform/Power/ProcessActivities.h"
#include "Platform/Runtime/ManualQueue.h"
#include "Platform/System/SystemFacts.h"
#include "Platform/System/WiFiReader.h"
#include "tests/DuvelaMacCore/Transport/ScriptedCompressionSession.h"
#include "tests/support/DisplayShareEngineTestPeer.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::testing {

// Builds a DisplayShareEngine out of scripted and recording services and drives it on a single
// thread, so a test controls when work runs. EngineRig's constructor prepares the options and the
// default phone. startEngine() passes them with services() to the engine, and connectPhone() then
// walks a simulated phone through the handshake. Frames enter through deliverFrame(), which feeds
// the newest scripted capture stream. The rig's clock is shared by the queues, the engine and the
// phones, so posted work takes effect once runUntilIdle(), advance() or a helper built on them is
// called. A phone can be made only after the engine is listening, because it needs the listening
// port.
inline constexpr std::uint64_t kEngineSecond = 1'000'000'000;

// Scripted capture whose shareable content is the display service's online displays.
class OnlineDisplaysCapture final : public platform::CaptureService {
  public:
    OnlineDisplaysCapture(std::shared_ptr<platform::ScriptedDisplaySystem> displays)
        : displays_(std::move(displays)) {}

    // Rebuilds the list from the scripted displays on every call, so a display added, removed or
    // deactivated since the last call is reflected. The inner service must receive the new list
    // before it is asked, otherwise it would answer from the previous one.
    void shareableContent(platform::ShareableContentCompletion completion) override {
        std::vector<platform::CaptureDisplay> listed;
        for (const auto& d : displays_->displays) {
            // An inactive display stays in the scripted system but is not offered for capture.
            if (!d.facts.active) continue;
            platform::CaptureDisplay c;
            c.displayID = d.facts.id;
            // Width, height and frame come from the logical bounds, while `source` takes the pixel
            // bounds. The two differ on a display with more than one pixel per point, so they must
            // not be swapped.
            c.width = static_cast<int>(d.facts.bounds.width);
            c.height = static_cast<int>(d.facts.bounds.height);
            c.frame = d.facts.bounds;
            c.source = d.facts.pixelBounds;
            listed.push_back(c);
        }
        inner->setDisplays(std::move(listed));
        inner->shareableContent(std::move(completion));
    }
    platform::CaptureContentInfo contentInfo(const platform::CaptureDisplay& display) override {
        return inner->contentInfo(display);
    }
    // Streams are made by the inner service, which is why its lastStream() later finds the one the
    // engine is using.
    std::shared_ptr<platform::CaptureStream> makeStream(
        const platform::CaptureDisplay& display, const platform::StreamConfiguration& configuration,
        std::weak_ptr<platform::CaptureStreamOutput> delegate) override {
        return inner->makeStream(display, configuration, std::move(delegate));
    }

    // Public so that the rig can reach the streams it made; see lastStream().
    std::shared_ptr<platform::ScriptedCaptureService> inner =
        std::make_shared<platform::ScriptedCaptureService>();

  private:
    std::shared_ptr<platform::ScriptedDisplaySystem> displays_;
};

// Hands `picture` to the capture stream as one complete frame stamped now, then runs what it
// set off.
inline bool deliverCompleteFrame(platform::ScriptedCaptureStream& stream,
                                 platform::ManualClock& clock,
                                 std::shared_ptr<platform::PixelBuffer> picture) {
    // The display time and the presentation time come from the same clock reading. The
    // presentation time counts nanoseconds over a timescale of 1,000,000,000, so at two virtual
    // seconds it is 2,000,000,000 / 1,000,000,000.
    platform::CaptureSample sample;
    platform::CaptureFrameInfo info;
    info.status = platform::FrameStatus::complete;
    info.displayTicks = clock.nowNs();
    sample.info = info;
    sample.image = std::move(picture);
    sample.pts = {static_cast<long long>(clock.nowNs()), 1'000'000'000, 1, 0};
    // The result is taken before the queues run, so it says only whether the stream took the
    // sample, not what later stages did with it.
    const bool delivered = stream.deliver(std::move(sample));
    clock.runUntilIdle();
    return delivered;
}

class EngineRig : public ::testing::Test {
  protected:
    EngineRig() {
        // Dereferencing the result assumes the log could be created in the temporary folder; the
        // rig has no fallback.
        logger = *RunLogger::create(folder.path(), "engine", false, std::nullopt);
        displays->addHost(1, {0, 0, 1440, 900});
        options.linkSecrets = {phone.linkSecret};
        // Looks in `devices` at each call, so a test can change a device's standing while the
        // engine runs. An id that is not in the map is answered as unknown. A test may also
        // replace the whole verifier before the engine is made.
        options.deviceVerifier = [this](const std::string& id) {
            auto found = devices.find(id);
            return found == devices.end() ? StreamServer::DeviceLookup::unknown() : found->second;
        };
        // The default phone's secret is both a listen key and its device's known secret. A phone
        // with another device id needs its own entry here to be recognised.
        devices[phone.deviceID] = StreamServer::DeviceLookup::known(phone.linkSecret);
    }
    // Teardown order matters. The phones go first, then the engine is asked to stop and time is
    // run until it reports that it has, and only then is it released. The last runUntilIdle() lets
    // work still queued by the release run while the clock and the fakes exist. An engine that was
    // never made is skipped.
    ~EngineRig() override {
        // A failed test shows what the engine did.
        if (HasFailure())
            for (const auto& line : logLines(*logger)) ADD_FAILURE() << line.dump();
        phones.clear();
        if (engine) {
            bool stopped = false;
            engine->stop("macStopped", [&] { stopped = true; });
            runUntil([&] { return stopped; });
        }
        engine.reset();
        clock->runUntilIdle();
    }

    // Collects the rig's fakes into what the engine needs. The fakes are shared with the test,
    // which can change or read them afterwards, but queues made inline are new on each call. The
    // lambdas capture the rig, so the services must not be used after it is gone.
    DisplayShareEngine::Services services() {
        DisplayShareEngine::Services s;
        s.main = main;
        s.displays = displays;
        s.makeProvider = [this]() -> std::shared_ptr<VirtualDisplayProvider> {
            // Read when the engine asks for a provider, so a test sets the flag before starting.
            // The plain runtime, used in place of the one backed by the scripted displays, leads
            // to the engine's unsupported failure.
            if (providerUnavailable)
                return std::make_shared<CGVirtualDisplayProvider>(
                    std::make_shared<platform::ObjectRuntime>(), terminationQueue);
            return std::make_shared<CGVirtualDisplayProvider>(
                platform::makeVirtualDisplayRuntime(displays), terminationQueue);
        };
        s.sessionEvents = sessionEvents;
        s.capture = capture;
        s.capturePermission = capturePermission;
        s.captureQueue = queue("duvela.capture");
        s.globalQueue = queue("global");
        s.encoderSessions = encoders->factory(encoders);
        s.senderWorkQueue = queue("duvela.sender.work");
        s.senderExtrasQueue = queue("duvela.sender.extras");
        s.serverServices = [this] {
            StreamServer::Services v;
            v.queue = serverQueue;
            v.sendQueue = queue("duvela.server.send");
            v.makeListener = network->listenerFactory();
            v.makeAdvertiser = [this](std::shared_ptr<platform::Queue>) { return advertiser; };
            // Waiting here means running the clock's ready work on the calling thread. Blocking
            // instead would hang, because no other thread would ever run the posted task.
            v.runAndWait = [this](std::function<void()> task) {
                serverQueue->post(std::move(task));
                clock->runUntilIdle();
            };
            // The machine's network is 192.168.1.0/24, where the phones dial from.
            v.subnets = [] {
                return std::vector<LocalNetwork::Subnet>{
                    {Bytes{192, 168, 1, 0}, Bytes{255, 255, 255, 0}}};
            };
            return v;
        };
        s.input = input;
        s.inputQueues = {queue("test.duvela.pointer"), queue("test.duvela.keyboard"),
                         queue("global.input")};
        s.inputOptions.watch = FrontAppChangeWatch::make();
        s.compute = compute;
        s.power = power;
        s.activities = activities;
        s.displayWake = displayWake;
        s.systemFacts = systemFacts;
        s.wifi = wifi;
        return s;
    }

    // Every queue is tied to the one clock and kept in `queues` for the life of the rig. Member
    // initializers below call this, so `clock` and `queues` must be declared before the queues it
    // makes.
    std::shared_ptr<platform::ManualQueue> queue(const std::string& name) {
        auto q = std::make_shared<platform::ManualQueue>(clock, name);
        queues.push_back(q);
        return q;
    }

    // Makes and starts the engine; the engine reports every change into `changes`.
    void startEngine() {
        // The options and services are read here, so changes to `options` or `providerUnavailable`
        // have to come before this call.
        auto made = DisplayShareEngine::make(options, logger, services());
        ASSERT_TRUE(made.has_value());
        engine = *made;
        engine->addObserver({.changed = [this] { ++changes; }, .receiverUnpaired = nullptr});
        auto started = engine->start();
        // A failed assertion returns from this helper only, and the test body carries on. Tests
        // that expect start() to return an error therefore make the engine themselves.
        ASSERT_TRUE(started.has_value()) << started.error().description();
        clock->runUntilIdle();
    }

    // Makes a phone without connecting it and adds it to `phones`, through which advanceSeconds()
    // sends its reports and the destructor releases it.
    std::shared_ptr<PhoneSimulator> makePhone(PhoneSimulator::Identity identity,
                                              platform::Endpoint from = {"192.168.1.20", 0,
                                                                         "wlan0"}) {
        // The network is held weakly, so a simulator does not keep it alive. The destination's
        // host is ignored and only its port selects the listener.
        auto dial = [weak = std::weak_ptr<platform::MemoryNetwork>(network), from](
                        const platform::NetParameters& parameters, const platform::Endpoint& to)
            -> std::expected<std::shared_ptr<platform::Connection>, platform::NetError> {
            platform::MemoryDial o;
            o.from = from;
            // Only the first pre-shared key is offered, so TLS parameters must carry at least one.
            if (parameters.tls) o.key = parameters.tls->preSharedKeys.front();
            return weak.lock()->dial(parameters.transport, to.port, o);
        };
        // value() requires a port, so the engine must already be listening.
        auto simulator = PhoneSimulator::make(
            std::move(identity),
            {phoneQueue, dial, "192.168.1.10", engine->listeningPort().value()});
        phones.push_back(simulator);
        return simulator;
    }

    // A phone through hello, stream configuration and (with `video`) a ready video path.
    std::shared_ptr<PhoneSimulator> connectPhone(bool video = true,
                                                 std::optional<PhoneSimulator::Identity> who = {},
                                                 platform::Endpoint from = {"192.168.1.20", 0,
                                                                            "wlan0"}) {
        auto simulator = makePhone(who.value_or(phone), from);
        // Each step is run to idle before the next, so the phone has seen the answer to one
        // message before it sends another.
        simulator->connect();
        clock->runUntilIdle();
        simulator->sendHello();
        clock->runUntilIdle();
        // A refused phone has no stream configuration. The video steps are then skipped and the
        // phone is still returned, so a test can inspect how it was turned away.
        if (video && simulator->observed().streamConfig) {
            simulator->openVideo();
            clock->runUntilIdle();
            simulator->sendUDPHello();
            clock->runUntilIdle();
        }
        return simulator;
    }

    // Jumps from one scheduled deadline to the next and tests `done` after each jump. A condition
    // that already holds once ready work has run costs no virtual time. Returns false when nothing
    // more is scheduled or the next deadline lies beyond the limit; one exactly at the limit still
    // runs.
    bool runUntil(const std::function<bool()>& done, double limitSeconds = 60) {
        const auto deadline = clock->nowNs() + static_cast<std::uint64_t>(limitSeconds * 1e9);
        clock->runUntilIdle();
        while (!done()) {
            auto next = clock->nextDeadline();
            if (!next || *next > deadline) return false;
            clock->advance(*next - clock->nowNs());
        }
        return true;
    }
    // Moves time on a second at a time, in which every connected phone reports its statistics
    // as a real phone does (a silent phone is dropped after 3 s).
    void advanceSeconds(double seconds) {
        auto left = static_cast<std::uint64_t>(seconds * 1e9);
        while (left > 0) {
            // The last step may be shorter than a second: 2.5 seconds becomes steps of 1, 1 and
            // 0.5, with a report before each. Taking the smaller value also keeps the unsigned
            // remainder from wrapping below zero.
            const auto step = std::min<std::uint64_t>(left, kEngineSecond);
            for (const auto& p : phones) {
                const auto seen = p->observed();
                // Phones stay in the list after closing, so those that are not connected are
                // passed over here.
                if (seen.controlState == platform::ConnectionState::ready && !seen.controlEnded)
                    p->send(ControlMessage::receiverStats(ReceiverStatsMessage{}));
            }
            clock->advance(step);
            left -= step;
        }
    }
    // Moves time on without the phones saying anything.
    void advanceSilently(double seconds) {
        clock->advance(static_cast<std::uint64_t>(seconds * 1e9));
    }

    std::vector<nlohmann::json> lines(std::string_view event) const {
        return logLines(*logger, event);
    }
    std::size_t count(std::string_view event) const { return lines(event).size(); }

    // The virtual displays the scripted service lists now.
    std::vector<platform::DisplayID> virtualDisplays() const {
        std::vector<platform::DisplayID> ids;
        // The engine's displays are told from the host's by vendor id, so the main display added
        // in the constructor is not listed.
        for (const auto& d : displays->displays)
            if (d.facts.vendor == VirtualDisplayConfig::ownVendorID) ids.push_back(d.facts.id);
        return ids;
    }
    std::shared_ptr<platform::ScriptedCaptureStream> lastStream() const {
        return capture->inner->lastStream();
    }
    // One complete frame of the capture size from the current stream.
    bool deliverFrame() {
        auto stream = lastStream();
        // Without a stream or a chain there is no capture size to draw at, and the call returns
        // false without touching the clock.
        if (!stream || !peek(*engine).chain()) return false;
        const auto [w, h] = peek(*engine).chain()->capturer->resolved();
        // The picture has the capturer's resolved size and a format, but its byte vector is empty.
        return deliverCompleteFrame(*stream, *clock,
                                    std::make_shared<platform::PixelBuffer>(
                                        platform::PixelFormat::yuv420Video, static_cast<int>(w),
                                        static_cast<int>(h), std::vector<std::uint8_t>{}));
    }
    // Frames the scripted encoders were handed.
    std::size_t encodedSubmissions() {
        // The submissions are shared state guarded by the encoders' own mutex, so the count is
        // read under it.
        std::lock_guard lock(encoders->mutex);
        return encoders->submitted.size();
    }

    // Declared first because later members are built from it. Members are destroyed in reverse
    // order, so it also outlives them.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Second in the list, so the program's clock stays replaced until the members below have been
    // destroyed.
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualMainQueue> main =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::vector<std::shared_ptr<platform::ManualQueue>> queues;
    std::shared_ptr<platform::ManualQueue> serverQueue = queue("duvela.server");
    std::shared_ptr<platform::ManualQueue> phoneQueue = queue("phone");
    std::shared_ptr<platform::ManualQueue> terminationQueue = queue("termination");
    std::shared_ptr<platform::ScriptedDisplaySystem> displays =
        std::make_shared<platform::ScriptedDisplaySystem>();
    std::shared_ptr<platform::ScriptedSessionEvents> sessionEvents =
        std::make_shared<platform::ScriptedSessionEvents>();
    // Shares `displays` with the display service, so that member must be declared above this one.
    std::shared_ptr<OnlineDisplaysCapture> capture =
        std::make_shared<OnlineDisplaysCapture>(displays);
    std::shared_ptr<platform::ScriptedCapturePermission> capturePermission =
        std::make_shared<platform::ScriptedCapturePermission>(true);
    std::shared_ptr<ScriptedCompressionSession::State> encoders =
        std::make_shared<ScriptedCompressionSession::State>();
    std::shared_ptr<platform::MemoryNetwork> network = platform::MemoryNetwork::make();
    std::shared_ptr<platform::RecordingServiceAdvertiser> advertiser =
        std::make_shared<platform::RecordingServiceAdvertiser>();
    std::shared_ptr<platform::RecordingInputService> input =
        std::make_shared<platform::RecordingInputService>();
    std::shared_ptr<platform::CountingGPUCompute> compute =
        std::make_shared<platform::CountingGPUCompute>();
    std::shared_ptr<platform::FixedPowerMode> power = std::make_shared<platform::FixedPowerMode>();
    std::shared_ptr<platform::RecordingProcessActivities> activities =
        std::make_shared<platform::RecordingProcessActivities>();
    std::shared_ptr<platform::RecordingDisplayWake> displayWake =
        std::make_shared<platform::RecordingDisplayWake>();
    std::shared_ptr<platform::FixedSystemFacts> systemFacts =
        std::make_shared<platform::FixedSystemFacts>();
    std::shared_ptr<platform::FixedWiFiReader> wifi = std::make_shared<platform::FixedWiFiReader>();
    bool providerUnavailable = false;

    TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity phone;
    std::map<std::string, StreamServer::DeviceLookup> devices;
    DisplayShareEngine::Options options;
    // Empty until startEngine() or the test itself sets it; makePhone() and deliverFrame() need
    // it.
    std::shared_ptr<DisplayShareEngine> engine;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    // Raised once per change callback, from the observer that startEngine() adds.
    int changes = 0;
};

}  // namespace duvela::testing
