// What the benchmarks that run a whole program share: a simulated phone brought to streaming the
// way a real one gets there, and a start inside a private Secret Service of the benchmark's own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaProtocol/ControlMessage.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "Platform/Net/Connection.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::bench {

// Connects, says hello, takes the stream configuration, tells its screen (when given), opens the
// video path and says its UDP hello, then waits for a first frame. `heartbeat` reports the
// phone's statistics every half second, as a phone does, until `ending` (a silent phone is
// dropped). Empty when a frame came; else what went wrong.
inline std::string bringToStreaming(testing::PhoneSimulator& phone,
                                    const std::optional<DisplayGeometryMessage>& geometry,
                                    std::thread& heartbeat, const std::atomic<bool>& ending) {
    using namespace std::chrono_literals;
    phone.connect();
    if (!phone.waitUntil(
            [](const auto& o) { return o.controlState == platform::ConnectionState::ready; }))
        return "the phone did not connect";
    phone.sendHello();
    if (!phone.waitUntil([](const auto& o) { return o.streamConfig || o.controlEnded; }, 30s) ||
        !phone.observed().streamConfig)
        return "the phone got no stream configuration";
    if (geometry) phone.send(ControlMessage::displayGeometry(*geometry));
    phone.openVideo();
    if (!phone.waitUntil(
            [](const auto& o) { return o.videoState == platform::ConnectionState::ready; }))
        return "the phone's video path did not open";
    phone.sendUDPHello();
    heartbeat = std::thread([&phone, &ending] {
        for (int beat = 0; beat < 1200 && !ending; ++beat) {
            std::this_thread::sleep_for(100ms);
            if (beat % 5 == 0) phone.send(ControlMessage::receiverStats({}));
        }
    });
    if (!phone.waitUntil([](const auto& o) { return !o.frames.empty(); }, 30s))
        return "no frame reached the phone";
    return {};
}

// The benchmark's main: run again inside scripts/with-secret-service of the source folder, so the
// program's keyring is the benchmark's own, then run the benchmarks there.
template <typename Run>
int mainInPrivateSecretService(int argc, char** argv, const char* name,
                               const std::filesystem::path& sources, Run run) {
    static constexpr const char* insideVariable = "DUVELA_BENCH_SECRET_SERVICE";
    if (std::getenv(insideVariable)) return run(argc, argv);
    setenv(insideVariable, "1", 1);
    const std::string script = (sources / "scripts" / "with-secret-service").string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>(script.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    std::fprintf(stderr, "%s: %s cannot be run\n", name, script.c_str());
    return 1;
}

}  // namespace duvela::bench
