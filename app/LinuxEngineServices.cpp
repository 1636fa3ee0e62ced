/*
 * Gathers what a display-sharing engine needs on Linux around one X display. Opening fills a set
 * of services and ends with an error text when capture or input cannot be had, while a missing
 * logind is only logged. It then tries the encoder once to settle the codec. Each engine made
 * afterwards gets a copy of that set with work queues of its own, but the server's two queues are
 * found by name and shared by the whole program.
 */
#include "app/LinuxEngineServices.h"

#include <future>
#include <map>
#include <mutex>
#include <variant>

#include "DuvelaCommon/LocalNetwork.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Display/CGVirtualDisplayProvider.h"
#include "Platform/Capture/LinuxCaptureService.h"
#include "Platform/Compute/GPUCompute.h"
#include "Platform/Display/LinuxLogindSessionEvents.h"
#include "Platform/Display/LinuxX11Display.h"
#include "Platform/Input/LinuxXInputService.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Power/LinuxPowerProfiles.h"
#include "Platform/Power/LinuxProcessActivities.h"
#include "Platform/Runtime/AsioMainQueue.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/DescriptorWatch.h"
#include "Platform/System/LinuxSystemFacts.h"
#include "Platform/System/LinuxWiFiReader.h"

namespace duvela {

namespace {

// The program's serial queue of that name, made once and kept for the whole run.
std::shared_ptr<platform::Queue> programQueue(const std::string& name) {
    static std::mutex mutex;
    // Allocated and never deleted, so that no queue is torn down among the static destructors at
    // exit.
    static auto* queues = new std::map<std::string, std::shared_ptr<platform::Queue>>();
    std::lock_guard lock(mutex);
    // A new name gets an empty pointer here, which the next line fills; the same name later finds
    // the same queue.
    auto& queue = (*queues)[name];
    if (!queue) queue = platform::AsioSerialQueue::create(name);
    return queue;
}

}  // namespace

// Decides by opening a 1920 by 1080 HEVC session as a trial and closing it again. Without a
// factory the status stands at -1, which gives H.264 with the reason "no_hardware_hevc (status
// -1)".
CodecChoice chooseCodec(const platform::SessionFactory& sessions) {
    platform::SessionRequest request;
    request.width = 1920;
    request.height = 1080;
    request.codecType = platform::CodecType::hevc;
    request.requirements.requireHardwareAcceleratedVideoEncoder = true;
    auto created = sessions ? sessions(request) : platform::SessionCreation{-1, nullptr};
    if (created.status == platform::CodecStatusCode::ok && created.session) {
        // A service may stand a software encoder in for the hardware one it was asked for; the
        // session's own answer tells, and software HEVC cannot hold the frame rate.
        const auto reading =
            created.session->copyProperty(platform::SessionProperty::usingHardware);
        // Only a clear "false" counts as software: an absent answer, or one that is not a bool,
        // leaves HEVC chosen.
        const bool software = reading.value && std::holds_alternative<bool>(*reading.value) &&
                              !std::get<bool>(*reading.value);
        // The trial session is ended before either answer is returned.
        created.session->invalidate();
        if (software) return {VideoCodec::h264, "software_hevc_only"};
        return {VideoCodec::hevc, "hardware_hevc"};
    }
    // Reached also when the status is ok but no session came with it.
    return {VideoCodec::h264, "no_hardware_hevc (status " + std::to_string(created.status) + ")"};
}

StreamServer::Services LinuxEngineServices::serverServices() {
    StreamServer::Services services;
    services.queue = programQueue("duvela.server");
    services.sendQueue = programQueue("duvela.server.send");
    services.makeListener = platform::systemListenerFactory();
    services.makeAdvertiser = [](std::shared_ptr<platform::Queue> queue) {
        return platform::makeServiceAdvertiser(std::move(queue));
    };
    // Blocks the caller until the task has run on the server queue. It must not be called from
    // that queue, which would then wait for itself. The weak pointer keeps this function from
    // holding the queue; if the queue is gone, the task is dropped and the call returns at once.
    services.runAndWait =
        [queue = std::weak_ptr<platform::Queue>(services.queue)](std::function<void()> task) {
            auto strong = queue.lock();
            if (!strong) return;
            // Shared by both sides, because the waiting caller can wake and leave while set_value
            // is still returning on the queue.
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            strong->post([task = std::move(task), done] {
                task();
                done->set_value();
            });
            strong.reset();
            finished.wait();
        };
    services.subnets = [] { return LocalNetwork::subnets({}); };
    return services;
}

// Makes three new queues at each call, unlike programQueue, so a repeated prefix repeats the names
// but not the queues.
InputInjectors::Queues LinuxEngineServices::inputQueues(const std::string& prefix) {
    return {platform::AsioSerialQueue::create(prefix + ".duvela.pointer"),
            platform::AsioSerialQueue::create(prefix + ".duvela.keyboard"),
            platform::AsioSerialQueue::create(prefix + ".duvela.input-timer")};
}

std::expected<LinuxEngineServices, std::string> LinuxEngineServices::open(const Config& config) {
    LinuxEngineServices built;
    auto& s = built.services;
    const auto& main = config.main;
    const auto& x = config.x;
    x->deliverEventsOn(main);
    s.main = main;
    s.displays = x;
    // One termination queue for the whole run: the factory below captures it, so every provider it
    // makes uses the same one, along with the same X runtime.
    const auto termination = platform::AsioSerialQueue::create(
        std::string(CGVirtualDisplayProvider::terminationQueueName));
    s.makeProvider = [x, termination]() -> std::shared_ptr<VirtualDisplayProvider> {
        return std::make_shared<CGVirtualDisplayProvider>(x->runtime(), termination);
    };
    s.sessionEvents = x;

    platform::LinuxCaptureOptions captureOptions;
    // Capture, and input further down, are given the name of the display x is on, so that all
    // three work on the same screen.
    captureOptions.displayName = x->displayName();
    auto capture = platform::makeLinuxCaptureService(captureOptions);
    if (!capture)
        return std::unexpected("the screen cannot be captured: " + capture.error().description);
    s.capture = *capture;
    s.capturePermission = std::make_shared<platform::AlwaysGrantedCapturePermission>();

    s.encoderSessions = platform::makeCompressionSession;
    s.serverServices = [] { return serverServices(); };

    platform::LinuxXInputService::Options inputOptions;
    inputOptions.displayName = x->displayName();
    auto input = platform::LinuxXInputService::open(inputOptions);
    if (!input) return std::unexpected("input cannot be replayed: " + input.error());
    s.input = *input;
    s.inputOptions.keyboardPostToPid = config.keyboardPostToPid;

    s.compute = std::make_shared<platform::LinuxGPUCompute>();
    // Stands unless the system buses are asked for, as does x alone for the session events; the
    // block below replaces both.
    s.power = std::make_shared<platform::FixedPowerMode>();
    s.systemFacts = std::make_shared<platform::LinuxSystemFacts>();
    s.wifi = std::make_shared<platform::LinuxWiFiReader>();

    if (config.systemBuses) {
        // Low power is the power-profiles daemon's "power-saver" profile, off without the daemon;
        // logind tells of sleep, wake and session switches. Both buses are read on the main loop.
        std::shared_ptr<platform::LinuxPowerProfiles> power = platform::LinuxPowerProfiles::open();
        // The callback shares ownership of the profiles object, so it lives as long as its watch,
        // and keep_ holds the watch past this function. maker() copies the services but not keep_,
        // so the opened object has to be kept for the buses to go on being read.
        built.keep_.push_back(std::shared_ptr<platform::DescriptorWatch>(
            platform::DescriptorWatch::start(*main, power->fd(), [power] { power->process(); })));
        s.power = power;
        // The X display stays a source either way; without logind the merged events carry it
        // alone.
        std::vector<std::shared_ptr<platform::SessionEvents>> sources{x};
        if (auto logind = platform::LinuxLogindSessionEvents::open()) {
            std::shared_ptr<platform::LinuxLogindSessionEvents> events = std::move(*logind);
            built.keep_.push_back(
                std::shared_ptr<platform::DescriptorWatch>(platform::DescriptorWatch::start(
                    *main, events->fd(), [events] { events->process(); })));
            sources.push_back(events);
        } else if (config.logger) {
            config.logger->log("session_events_unavailable", {{"error", logind.error()}});
        }
        s.sessionEvents = std::make_shared<platform::MergedSessionEvents>(sources);
        // The machine stays awake while a phone watches, and its displays wake at the phone's
        // request, through logind and the X server; without them nothing is held.
        std::shared_ptr<platform::LinuxProcessActivities> activities =
            platform::LinuxProcessActivities::open(
                {.busAddress = std::nullopt, .xDisplay = x->displayName()});
        // One object fills both roles, keeping awake and waking the displays.
        s.activities = activities;
        s.displayWake = activities;
    }

    // Tried once here and remembered, so that making an engine opens no trial session.
    built.codec = chooseCodec(s.encoderSessions);
    if (config.logger)
        config.logger->log(
            "engine_codec_choice",
            {{"codec", std::string(rawValue(built.codec.codec))}, {"why", built.codec.why}});
    return built;
}

DisplayShareEngine::Services LinuxEngineServices::engineServices() const {
    return withOwnQueues(services);
}

// Takes the set by value, so the caller's stays as it was, and replaces its queues with new ones
// at each call: two engines never share a capture, sender or input queue.
DisplayShareEngine::Services LinuxEngineServices::withOwnQueues(DisplayShareEngine::Services s) {
    s.captureQueue = platform::AsioSerialQueue::create("duvela.capture");
    s.globalQueue = platform::AsioSerialQueue::create("duvela.global");
    s.senderWorkQueue = platform::AsioSerialQueue::create("duvela.sender.work");
    s.senderExtrasQueue = platform::AsioSerialQueue::create("duvela.sender.extras");
    s.inputQueues = inputQueues();
    return s;
}

EngineMaker LinuxEngineServices::maker() const {
    // Copies the services and the codec rather than pointing to this object, so the maker can be
    // called after it is gone.
    return [services = services, codec = codec.codec](EngineOptions options,
                                                      std::shared_ptr<RunLogger> logger)
               -> std::expected<std::shared_ptr<EngineApi>, EngineOptions::Invalid> {
        // The codec settled at opening replaces whatever the options carried.
        options.codec = codec;
        // The queues are made inside the call, so each engine gets a fresh set, even from one
        // maker.
        auto made = DisplayShareEngine::make(std::move(options), std::move(logger),
                                             withOwnQueues(services));
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<EngineApi>(std::move(*made));
    };
}

}  // namespace duvela
