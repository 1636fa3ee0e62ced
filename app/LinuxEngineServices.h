// The engine's services on this Linux machine: the serial queues, the X display with its virtual
// displays, screen capture, input replay, the encoders, the network, the machine's facts, and,
// where the system buses answer, the power profile, sleep and session events and the wake
// assertions. Also chooses the codec the machine can hold. The program, the benchmarks and the
// end-to-end test rigs assemble the engine through it; the engine library itself never makes a
// queue or a Linux backend.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "DuvelaMacCore/Engine/DisplayShareEngine.h"
#include "DuvelaMacCore/Engine/EngineApi.h"
#include "DuvelaMacCore/Input/InputInjectors.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaMacCore/Transport/VideoCodec.h"
#include "Platform/Codec/CompressionSession.h"

namespace duvela {

namespace platform {
class MainQueue;
class LinuxX11Display;
}  // namespace platform

// The codec of every chain and why: HEVC only where a hardware HEVC encoder opens; a software
// HEVC encoder cannot keep up with the phone's frame rate at full size, so H.264 stands in.
struct CodecChoice {
    VideoCodec codec = VideoCodec::h264;
    std::string why;  // "hardware_hevc", or "no_hardware_hevc" with the status
};
CodecChoice chooseCodec(const platform::SessionFactory& sessions);

struct LinuxEngineServices {
    struct Config {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::LinuxX11Display> x;
        std::shared_ptr<RunLogger> logger;
        // The power profile, logind's sleep and session events and the wake assertions come from
        // the system buses; test rigs leave them out.
        bool systemBuses = true;
        // The stored setting "keyboardPostToPid", read once for the whole run: typing goes only
        // to the process that owns the active window.
        bool keyboardPostToPid = false;
    };

    // What every engine shares; each engine gets its own serial queues (engineServices), which
    // end with it.
    DisplayShareEngine::Services services;
    CodecChoice codec;

    // Everything the engine needs on this display; fails when the display cannot be captured or
    // its input cannot be replayed. Logs "engine_codec_choice".
    static std::expected<LinuxEngineServices, std::string> open(const Config& config);

    // The stream server's services: its two program queues (kept for the whole run, since a
    // released server still owes its phone a goodbye), the system's network and advertiser.
    static StreamServer::Services serverServices();
    // Serial queues of their own: "<prefix>.duvela.pointer", "<prefix>.duvela.keyboard", ...
    static InputInjectors::Queues inputQueues(const std::string& prefix = "app");

    // The services of one engine: the shared ones and new capture, global, sender and input
    // queues.
    DisplayShareEngine::Services engineServices() const;
    static DisplayShareEngine::Services withOwnQueues(DisplayShareEngine::Services shared);

    // Makes engines on their own services with the chosen codec in their options.
    EngineMaker maker() const;

  private:
    // The bus watches, kept as long as the services.
    std::vector<std::shared_ptr<void>> keep_;
};

}  // namespace duvela
