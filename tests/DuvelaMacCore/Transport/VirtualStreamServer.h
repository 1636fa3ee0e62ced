// A stream server in virtual time: manual queues on one manual clock (installed as the program's
// clock), the in-memory network, a recording advertiser and a run log in a temporary folder, with
// phone simulators on their own manual queue. Tests advance the clock instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "Platform/Net/MemoryNet.h"
#include "Platform/Runtime/ManualQueue.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/LogLines.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace duvela::testing {

// One second in the unit that the manual clock's advance() takes, so a test can write 11 *
// secondNs for a deadline.
inline constexpr std::uint64_t secondNs = 1'000'000'000;

// Call startServer() before makePhone() or connectPhone(), because a phone reads the server's
// bound TCP port when it is made. Nothing moves by itself: work posted to the three queues runs
// when the clock is run or advanced. Settings in `options` belong before startServer(), while
// `devices` may change at any time.
class VirtualStreamServer : public ::testing::Test {
  protected:
    VirtualStreamServer() {
        logger = *RunLogger::create(folder.path(), "stream", false, std::nullopt);
        options.linkSecrets = {phone.linkSecret};
        options.refuseWhileBusy = true;
        // The lookup goes through `this` at each call, so a test can add, replace or erase an
        // entry in `devices` while the server runs. An id without an entry counts as unknown.
        options.deviceVerifier = [this](const std::string& id) {
            auto found = devices.find(id);
            return found == devices.end() ? StreamServer::DeviceLookup::unknown() : found->second;
        };
        devices[phone.deviceID] = StreamServer::DeviceLookup::known(phone.linkSecret);
    }
    // Phones go before the server they talk to. The last run lets tasks still waiting on the
    // queues finish while the clock, network and logger exist, since the members are destroyed
    // after this body.
    ~VirtualStreamServer() override {
        phones.clear();
        server.reset();
        clock->runUntilIdle();
    }

    StreamServer::Services services() {
        StreamServer::Services s;
        s.queue = serverQueue;
        s.sendQueue = sendQueue;
        s.makeListener = network->listenerFactory();
        // The same recorder is handed out whatever queue is passed, so tests can read from
        // `advertiser` what the server announced.
        s.makeAdvertiser = [this](std::shared_ptr<platform::Queue>) { return advertiser; };
        // Blocking here would hang, as the task's queue is driven by this same thread. Running the
        // clock until idle executes the task before returning, along with other work that is due
        // on any queue.
        s.runAndWait = [this](std::function<void()> task) {
            serverQueue->post(std::move(task));
            clock->runUntilIdle();
        };
        s.subnets = [] { return std::vector<LocalNetwork::Subnet>{}; };
        return s;
    }

    // Makes and starts the server with `options`; the stream configuration is a plain one.
    void startServer() {
        // The hooks are filled in after the server is made but before start(), so they are in
        // place for whatever start() sets off.
        server = StreamServer::make(options, logger, callbacks->delegates(), services());
        callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
            return StreamConfigMessage::make(session, VideoCodecName::hevc, 1920, 1080, 60,
                                             udpPort);
        };
        callbacks->onReceiverDropped = [this](const std::string& reason) {
            dropped.push_back(reason);
        };
        callbacks->onReceiverReady = [this] { ++readyCount; };
        // ASSERT_TRUE needs a void function and returns from this one alone; a test that must not
        // go on without a server has to check for the failure itself.
        ASSERT_TRUE(server->start().has_value());
        clock->runUntilIdle();
    }

    // A phone dialing from `from` (the in-memory network's endpoint of its connections).
    std::shared_ptr<PhoneSimulator> makePhone(PhoneSimulator::Identity identity,
                                              platform::Endpoint from = {"192.168.1.20", 0,
                                                                         "wlan0"}) {
        // The network is held weakly so that a phone doesn't keep it alive; the fixture must
        // therefore still own it whenever a phone dials. Of the destination just the port counts.
        // With TLS the first pre-shared key goes along as the dial's key, so the list must not be
        // empty.
        auto dial = [weak = std::weak_ptr<platform::MemoryNetwork>(network), from](
                        const platform::NetParameters& parameters, const platform::Endpoint& to)
            -> std::expected<std::shared_ptr<platform::Connection>, platform::NetError> {
            platform::MemoryDial options;
            options.from = from;
            if (parameters.tls) options.key = parameters.tls->preSharedKeys.front();
            return weak.lock()->dial(parameters.transport, to.port, options);
        };
        auto simulator = PhoneSimulator::make(
            std::move(identity),
            {phoneQueue, dial, "192.168.1.10", server->boundTCPPort().value()});
        // Keeping a reference here lets the simulator live on when a test ignores the returned
        // pointer, until the destructor clears the list.
        phones.push_back(simulator);
        return simulator;
    }

    // The phone through hello and stream configuration; with `video`, on to a ready path.
    std::shared_ptr<PhoneSimulator> connectPhone(PhoneSimulator::Identity identity, bool video,
                                                 platform::Endpoint from = {"192.168.1.20", 0,
                                                                            "wlan0"}) {
        // The clock runs until idle after each step because the next one builds on its result: the
        // hello needs a connection, the video path needs the stream configuration, and the UDP
        // hello needs an open video path. No step is checked, so a refused phone is returned too
        // and the test must look at what it observed.
        auto simulator = makePhone(std::move(identity), from);
        simulator->connect();
        clock->runUntilIdle();
        simulator->sendHello();
        clock->runUntilIdle();
        if (video) {
            simulator->openVideo();
            clock->runUntilIdle();
            simulator->sendUDPHello();
            clock->runUntilIdle();
        }
        return simulator;
    }

    std::vector<nlohmann::json> lines(std::string_view event) const {
        return logLines(*logger, event);
    }
    // Fractions work: 0.25 becomes 250,000,000 ns. The value must not be negative, as it is
    // converted to an unsigned count.
    void advanceSeconds(double seconds) {
        clock->advance(static_cast<std::uint64_t>(seconds * 1e9));
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Declared straight after the clock so that it is installed before the members below are built
    // and removed after they are destroyed. Further down, earlier members would be built under the
    // program's usual clock.
    platform::ScopedClockSource scopedClock{*clock};
    std::shared_ptr<platform::ManualQueue> serverQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.server");
    std::shared_ptr<platform::ManualQueue> sendQueue =
        std::make_shared<platform::ManualQueue>(clock, "duvela.server.send");
    std::shared_ptr<platform::ManualQueue> phoneQueue =
        std::make_shared<platform::ManualQueue>(clock, "phone");
    std::shared_ptr<platform::MemoryNetwork> network = platform::MemoryNetwork::make();
    std::shared_ptr<platform::RecordingServiceAdvertiser> advertiser =
        std::make_shared<platform::RecordingServiceAdvertiser>();
    TemporaryDirectory folder;
    std::shared_ptr<RunLogger> logger;
    PhoneSimulator::Identity phone;
    std::map<std::string, StreamServer::DeviceLookup> devices;
    StreamServer::Options options;
    std::shared_ptr<ServerCallbacks> callbacks = std::make_shared<ServerCallbacks>();
    std::shared_ptr<StreamServer> server;
    std::vector<std::shared_ptr<PhoneSimulator>> phones;
    std::vector<std::string> dropped;
    int readyCount = 0;
};

}  // namespace duvela::testing
