// Feeds arbitrary bytes to a stream server's control connection after an accepted hello, as a
// phone would send them, over the in-memory network in virtual time: whatever arrives, the server
// must not crash and must not grow (the run's memory limit catches a buffer that keeps what a
// phone sends). Every callback the engine would install is installed, so the dispatch runs whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaProtocol/ControlFraming.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"

namespace {

using namespace duvela;

void check(bool condition) {
    if (!condition) std::abort();
}

Bytes frame(const ControlMessage& message) {
    return *ControlFraming::encode(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClockSource scoped(*clock);
    auto queue = std::make_shared<platform::ManualQueue>(clock, "duvela.server");
    auto phoneQueue = std::make_shared<platform::ManualQueue>(clock, "phone");
    auto network = platform::MemoryNetwork::make();

    StreamServer::Options options;
    options.linkSecrets = {Bytes(32, 0x5A)};
    options.acceptUncheckedDevicesForTesting = true;
    StreamServer::Services services;
    services.queue = queue;
    services.sendQueue = queue;
    services.makeListener = network->listenerFactory();
    services.runAndWait = [&](std::function<void()> task) {
        queue->post(std::move(task));
        clock->runUntilIdle();
    };
    services.subnets = [] { return std::vector<LocalNetwork::Subnet>{}; };
    auto callbacks = std::make_shared<duvela::testing::ServerCallbacks>();
    auto server =
        StreamServer::make(options, RunLogger::disabled("fuzz"), callbacks->delegates(), services);
    callbacks->onReceiverStats = [](const ReceiverStatsMessage&) {};
    callbacks->onFrameReports = [](const std::vector<FrameReport>&) {};
    callbacks->onReceiverEvent = [](const ReceiverEventMessage&) {};
    callbacks->onDisplayGeometry = [](const DisplayGeometryMessage&) {};
    callbacks->onReceiverSettings = [](const SessionSettingsMessage&) {};
    callbacks->onPointer = [](const PointerEventMessage&) {};
    callbacks->onKeyboard = [](const KeyboardInputMessage&, std::uint32_t) {};
    callbacks->onKeyboardTarget = [](bool, std::uint32_t) {};
    callbacks->onReceiverUnpair = [](const std::string&) {};
    callbacks->onWakeDisplay = [] {};
    callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
        return StreamConfigMessage::make(session, VideoCodecName::hevc, 640, 480, 30, udpPort);
    };
    check(server->start().has_value());
    clock->runUntilIdle();

    auto phone = network->dial(platform::Transport::tcp, *server->boundTCPPort(), {});
    phone->start(phoneQueue);
    // The phone reads what the server says, as a phone does.
    std::function<void()> read = [&] {
        phone->receive(1, 1 << 20,
                       [&](std::optional<Bytes> bytes, bool complete,
                           std::optional<platform::NetError> error) {
                           if (bytes && !complete && !error) read();
                       });
    };
    read();
    HelloMessage hello;
    hello.protocolVersion = 1;
    hello.clientName = "fuzz";
    phone->send(frame(ControlMessage::hello(hello)), nullptr);
    clock->runUntilIdle();
    check(server->currentSession() != 0);

    // The input in pieces whose sizes come from the input itself.
    std::size_t offset = 0;
    while (offset < size) {
        std::size_t piece = 1 + (data[offset] % 97) * 31;
        piece = std::min(piece, size - offset);
        phone->send(Bytes(data + offset, data + offset + piece), nullptr);
        offset += piece;
        clock->runUntilIdle();
    }
    server->stop("macStopped");
    phone->cancel();
    clock->runUntilIdle();
    return 0;
}
