/*
 * Sets up the engine and its parts, starts it listening, and composes the configuration message
 * sent to a phone. The factory checks options and services, constructs the engine, then adds the
 * chain builder, which needs the engine's shared ownership. Starting checks that virtual displays
 * are available, brings up the stream server, and only then publishes the listening phase and
 * starts the event monitor and a one-second tick. Callbacks handed to queues, waits and the
 * monitor hold the engine weakly and do nothing once it is gone. State that other objects read as
 * well, such as the pipeline and bit rate, lives in shared locked boxes.
 */
#include "DuvelaMacCore/Engine/DisplayShareEngine.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Engine/EngineServerDelegate.h"
#include "DuvelaMacCore/Engine/MacFeatures.h"
#include "DuvelaProtocol/AppVersionText.h"
#include "DuvelaProtocol/ProtocolFeature.h"
#include "Platform/Runtime/ClockSource.h"

namespace duvela {

namespace {

constexpr std::uint64_t secondNs = 1'000'000'000;

// Reads the Linux clock that keeps counting during suspend, as ContinuousWaits needs. Seconds are
// widened to 64 bits before the multiplication: 12 s and 345 ns give 12,000,000,345.
std::uint64_t bootTimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * secondNs +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// The default screen list, used when the owner supplies none. It is empty when the online displays
// cannot be read, and a display without facts is left out rather than failing the whole list.
std::vector<DisplayShareEngine::ScreenDescription> screensOf(platform::DisplaySystem& displays) {
    std::vector<DisplayShareEngine::ScreenDescription> screens;
    const auto online = displays.onlineDisplays();
    if (!online) return screens;
    double mainHeight = 0;
    // The main display's height is what flips y. With a main display 1080 high, one placed
    // directly below it at y 1080 and 800 high ends at 1880, so its frame starts at 1080 - 1880 =
    // -800.
    if (auto main = displays.facts(displays.mainDisplay())) mainHeight = main->bounds.height;
    for (auto id : *online) {
        auto facts = displays.facts(id);
        if (!facts) continue;
        // The screen list counts y upwards from the main display's bottom edge.
        PointRect frame{facts->bounds.x, mainHeight - facts->bounds.maxY(), facts->bounds.width,
                        facts->bounds.height};
        // The display facts used here give no separate usable area, so the full frame also serves
        // as the visible one.
        screens.push_back({id, facts->name, frame, frame});
    }
    return screens;
}

// The first service the owner must give and did not; the engine makes no queue or backend itself.
const char* missingService(const DisplayShareEngine::Services& s) {
    // A service counts as missing when its pointer is null or its callable is empty. Services the
    // constructor can replace with a default, such as power, screens and the clocks, are not
    // listed. The table's order decides which name is reported when several are missing.
    const std::pair<bool, const char*> required[] = {
        {s.main != nullptr, "main"},
        {s.displays != nullptr, "displays"},
        {bool(s.makeProvider), "makeProvider"},
        {s.capture != nullptr, "capture"},
        {s.captureQueue != nullptr, "captureQueue"},
        {s.globalQueue != nullptr, "globalQueue"},
        {bool(s.encoderSessions), "encoderSessions"},
        {s.senderWorkQueue != nullptr, "senderWorkQueue"},
        {s.senderExtrasQueue != nullptr, "senderExtrasQueue"},
        {bool(s.serverServices), "serverServices"},
        {s.input != nullptr, "input"},
        {s.inputQueues.pointer && s.inputQueues.keyboard && s.inputQueues.global, "inputQueues"},
        {s.compute != nullptr, "compute"},
        {s.systemFacts != nullptr, "systemFacts"},
        {s.wifi != nullptr, "wifi"},
    };
    for (const auto& [given, name] : required)
        if (!given) return name;
    return nullptr;
}

}  // namespace

// Returns either a complete engine or the first problem found, options before services. Both
// checks come before construction because the constructor already hands these services to the
// parts it makes.
std::expected<std::shared_ptr<DisplayShareEngine>, EngineOptions::Invalid> DisplayShareEngine::make(
    Options options, std::shared_ptr<RunLogger> logger, Services services) {
    auto valid = options.validated();
    if (!valid) return std::unexpected(valid.error());
    if (auto missing = missingService(services))
        return std::unexpected(EngineOptions::Invalid{std::string("services.") + missing});
    auto engine = std::shared_ptr<DisplayShareEngine>(
        new DisplayShareEngine(std::move(*valid), std::move(logger), std::move(services)));
    // Read from the engine, not from the parameter: that one has been moved from, and only the
    // engine's copy has the constructor's defaults filled in.
    const auto& s = engine->services_;
    // Made here because the host pointer shares the engine's ownership count, which does not exist
    // inside the constructor. It points at the engine's host member, so locking it keeps the whole
    // engine alive. The builder stores it weakly, so engine and builder do not keep each other
    // alive.
    engine->builder_ = std::make_unique<ChainBuilder>(
        engine->options_, engine->logger_,
        ChainBuilder::Services{s.main, s.displays, s.makeProvider, s.capture, s.capturePermission,
                               s.captureQueue, s.globalQueue, s.encoderSessions, s.senderWorkQueue,
                               s.senderExtrasQueue, s.screens, s.screensHaveSeparateSpaces},
        ChainBuilder::Shared{engine->pipelineBox_, engine->bitrateBox_, engine->outputFpsBox_,
                             engine->warmer_},
        engine->waits_, std::shared_ptr<ChainBuilder::Host>(engine, &engine->chainHost_));
    return engine;
}

// The parameter is moved into options_ first, so the other initializers read options_. That relies
// on options_ being declared before them in the class, since members are initialized in
// declaration order. A null logger becomes a disabled one, so logging needs no null check.
DisplayShareEngine::DisplayShareEngine(Options options, std::shared_ptr<RunLogger> logger,
                                       Services services)
    : options_(std::move(options)),
      logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      services_(std::move(services)),
      textSize_(options_.textSize),
      macTextSizePending_(options_.textSizePending),
      quality_(options_.quality),
      placement_(options_.placement),
      acceptPointerInput_(options_.acceptPointerInput),
      acceptKeyboardInput_(options_.acceptKeyboardInput),
      viewOnlyDevices_(options_.viewOnlyDevices),
      gpuWarmup_(options_.gpuWarmup),
      displayRefresh_(options_.displayRefresh),
      lastTickNs_(HostClock::nowNs()),
      ticks_(logger_),
      pipelineBox_(std::make_shared<Locked<std::shared_ptr<SenderPipeline>>>()),
      bitrateBox_(std::make_shared<Locked<std::int64_t>>(bitrate(options_.quality))),
      outputFpsBox_(std::make_shared<Locked<std::int64_t>>(60)),
      rebuiltAfterLingerBox_(std::make_shared<Locked<bool>>(false)),
      networkRate_(std::make_shared<Locked<NetworkRateController>>()),
      captureBox_(std::make_shared<Locked<std::optional<CaptureRef>>>()),
      directConnectBox_(std::make_shared<Locked<std::optional<bool>>>()),
      macOnWiFiBox_(std::make_shared<Locked<bool>>(false)),
      macSideBox_(std::make_shared<Locked<std::optional<MacSide>>>()) {
    auto& s = services_;
    if (!s.capturePermission)
        s.capturePermission = std::make_shared<platform::AlwaysGrantedCapturePermission>();
    if (!s.power) s.power = std::make_shared<platform::FixedPowerMode>();
    // The closure keeps its own reference to the display system instead of the engine, so the copy
    // given to the chain builder does not depend on the engine's lifetime.
    if (!s.screens)
        s.screens = [displays = s.displays] {
            return displays ? screensOf(*displays)
                            : std::vector<DisplayShareEngine::ScreenDescription>{};
        };
    // An installed clock source drives this clock too, so waits follow virtual time; otherwise
    // time spent asleep counts. The choice is made on each call, not once at construction.
    if (!s.continuousNowNs)
        s.continuousNowNs = [] {
            return platform::installedClockSource() ? HostClock::nowNs() : bootTimeNs();
        };
    // With a clock source installed, a host clock reading of 90 s gives the origin plus 90 s, that
    // is 1,800,000,090 s.
    if (!s.wallNow)
        s.wallNow = [] {
            if (!platform::installedClockSource()) return std::chrono::system_clock::now();
            // A virtual clock: dates move with it, from a fixed origin.
            return Date(std::chrono::seconds(1'800'000'000)) +
                   std::chrono::duration_cast<Date::duration>(
                       std::chrono::nanoseconds(HostClock::nowNs()));
        };

    // Must follow the defaults above, because it copies the clock function, and precede the linger
    // controller, which takes these waits.
    waits_ = ContinuousWaits::make(s.main, s.continuousNowNs);
    lingers_ = std::make_unique<LingerController>(logger_, waits_, lingerHost_, options_.lingerS);
    session_ = std::make_unique<ReceiverSession>(
        ReceiverSession::Options{options_.deviceVerifier, options_.allowUnverifiedReceivers,
                                 options_.fps},
        logger_, s.wifi, [] { return HostClock::nowNs(); }, sessionHost_);
    warmer_ = std::make_shared<GPUWarmer>(logger_, s.compute);
    auto injectors =
        InputInjectors::make(InputLog::to(logger_), s.input, s.inputQueues, s.inputOptions);
    pointer_ = std::move(injectors.pointer);
    keyboard_ = std::move(injectors.keyboard);
}

DisplayShareEngine::~DisplayShareEngine() {
    timer_.cancel();
    if (policyDeniedTask_) policyDeniedTask_->timer.cancel();
}

// MARK: time and tasks

void DisplayShareEngine::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

void DisplayShareEngine::notifyChange() {
    observers_.notifyChanged();
}

// Queued work does not keep the engine alive, but once the body starts, the locked pointer holds
// it until the body returns. In the constructor weak_from_this is still empty, so work posted
// there would be dropped.
void DisplayShareEngine::onMain(std::function<void(DisplayShareEngine&)> body) {
    services_.main->post([weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

// The delay goes through ContinuousWaits in steps of at most a second: 2.5 s is waited as 1, 1 and
// 0.5 s. A delay of zero or less runs the body inside this call. With a null task the wait cannot
// be cancelled by the caller.
void DisplayShareEngine::after(double seconds, const std::shared_ptr<DelayedTask>& task,
                               std::function<void(DisplayShareEngine&)> body) {
    waits_->after(seconds, task, [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void DisplayShareEngine::cancel(std::shared_ptr<DelayedTask>& task) {
    ContinuousWaits::cancel(task);
}

// MARK: start and phase

std::expected<void, StreamServer::StartError> DisplayShareEngine::start() {
    // Once a server is kept, starting again changes nothing.
    if (server_) return {};
    // An unavailable provider is reported through the failed phase while the call itself returns
    // success, so callers must look at the phase too. No server is kept, so a later start asks a
    // fresh provider again.
    if (auto reason = services_.makeProvider()->unavailableReason()) {
        const std::string text = reason->description();
        log("engine_unsupported", {{"error", text}});
        setPhase(Phase::failed({Failure::Kind::unsupported, text}));
        return {};
    }
    // A server that cannot start is reported by the return value alone; the phase stays as it was,
    // and neither monitor nor tick is started.
    if (auto started = startServer(options_.tcpPort); !started) return started;
    log("engine_started",
        {{"bonjour", options_.bonjourName ? JSONValue(*options_.bonjourName) : JSONValue()},
         {"linger_s", options_.lingerS}});
    pointer_->refreshPermission();
    // Stored before the phase changes, so observers notified by setPhase already find the current
    // permission.
    live_.pointerPermitted = pointer_->permitted();
    setPhase(Phase::listening());

    std::weak_ptr<DisplayShareEngine> weak = weak_from_this();
    auto monitor = EventMonitor::create(
        logger_,
        [weak](const MonitorEvent& event) {
            if (auto self = weak.lock()) self->handleSystemEvent(event);
        },
        services_.displays, services_.sessionEvents, services_.main);
    monitor->start();
    events_ = std::move(monitor);
    timer_ = services_.main->postRepeating(secondNs, secondNs, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    return {};
}

// The new phase is stored before the idle refresh, the log and the observers, so all of them see
// it. Setting an equal phase logs and notifies nothing.
void DisplayShareEngine::setPhase(const Phase& phase) {
    if (!(phase_ == phase)) {
        phase_ = phase;
        applyIdleRefresh();
        LogFields fields{{"phase", std::string(phase_.logName())}};
        if (const auto* failure = phase_.failure()) {
            fields["failure"] = std::string(Failure::rawValue(failure->kind));
            fields["detail"] = failure->detail;
        }
        log("engine_phase", std::move(fields));
        notifyChange();
    }
    // Runs even when the phase is unchanged.
    updateActivity();
}

std::optional<std::uint16_t> DisplayShareEngine::listeningPort() const {
    return server_ ? server_->boundTCPPort() : std::nullopt;
}

std::optional<std::uint16_t> DisplayShareEngine::listeningUDPPort() const {
    return server_ ? server_->boundUDPPort() : std::nullopt;
}

std::optional<std::string> DisplayShareEngine::registeredName() const {
    return server_ ? server_->serviceName() : std::nullopt;
}

PairingWatch::EnginePhase DisplayShareEngine::pairingPhase() const {
    return pairingPhaseOf(phase_);
}

std::optional<std::string> DisplayShareEngine::appVersionText() const {
    return AppVersionText::make(services_.shortVersion, services_.buildVersion);
}

ListenerFailureAction DisplayShareEngine::listenerFailureAction(bool fromCurrentServer,
                                                                std::string_view kind,
                                                                bool fixedPorts, bool fallbackUsed,
                                                                bool hasChain) {
    return ListenerFailure::action(fromCurrentServer, kind, fixedPorts, fallbackUsed, hasChain);
}

// The server is kept only after it has started; on failure the new one is dropped and server_
// stays as it was.
std::expected<void, StreamServer::StartError> DisplayShareEngine::startServer(std::uint16_t port) {
    StreamServer::Options o;
    o.bonjourName = options_.bonjourName;
    o.tcpPort = port;
    // A zero TCP port makes the UDP port zero too, whatever the options say; any other port leaves
    // the configured UDP port in use.
    o.udpPort = port == 0 ? 0 : options_.udpPort;
    o.peerToPeer = options_.peerToPeer;
    o.refuseWhileBusy = true;
    o.pairingKey = options_.pairingKey;
    o.linkSecrets = options_.linkSecrets;
    o.macID = options_.macID;
    o.localNetworkOnly = options_.localNetworkOnly;
    o.deviceVerifier = options_.deviceVerifier;
    o.pairingVersion = options_.pairingVersion;
    o.acceptUncheckedDevicesForTesting = options_.allowUnverifiedReceivers;
    directConnectBox_->set(options_.directConnectSetting);
    auto delegate = std::make_shared<EngineServerDelegate>(*this);
    auto server =
        StreamServer::make(std::move(o), logger_, {delegate, delegate}, services_.serverServices());
    // The delegate is needed to make the server, so it learns of the server only afterwards, but
    // still before start can lead to callbacks.
    delegate->attach(server);
    // A server started while a chain is running takes over its pipeline; without a chain the box
    // holds null.
    server->setVideoSender(pipelineBox_->get());
    server->setFirewallFlag(firewallBlocked_);
    if (auto started = server->start(); !started) return started;
    server_ = std::move(server);
    return {};
}

// Works only from its arguments, reading no engine member.
std::optional<StreamConfigMessage> DisplayShareEngine::streamConfig(
    std::uint32_t sessionID, std::uint16_t udpPort, const StreamConfigFacts& facts,
    const StreamConfigState& state) {
    // Without a capture there is no picture size to announce, so no message is made.
    if (!state.capture) return std::nullopt;
    // Any codec other than H.264 is announced as HEVC.
    auto message = StreamConfigMessage::make(
        sessionID, facts.codec == VideoCodec::h264 ? VideoCodecName::h264 : VideoCodecName::hevc,
        state.captureSize.first, state.captureSize.second, facts.fps, udpPort);
    message.features = MacFeatures::forStreamConfig(facts.logRemoteFrames, facts.hasLinkSecrets);
    if (facts.receiverHosts)
        message.hosts = MacFeatures::hostsForStreamConfig(facts.receiverHosts());
    message.name = state.registeredName;
    message.appVersion = facts.appVersion;
    // The phone is always told the switch: without the owner's value, the setting's default (on).
    message.directConnect = state.directConnect.value_or(true);
    // Set only when true; otherwise the field stays as make left it.
    if (state.rebuiltAfterLinger) message.rebuiltAfterLinger = true;
    message.macSide = state.macSide;
    return message;
}

}  // namespace duvela
