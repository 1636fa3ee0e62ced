// The stream server on real sockets on 127.0.0.1 with its queues run by a manual clock: the
// sockets sit on the network layer's own I/O loop, the server's deadlines come when the test
// advances the clock.
#pragma once

#include <functional>
#include <memory>

#include "DuvelaCommon/LocalNetwork.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "Platform/Runtime/ManualQueue.h"

namespace duvela::testing {

// The system's listeners, the machine's own subnets, and a runAndWait that runs the clock until
// the task has run on the server queue.
inline StreamServer::Services loopbackServices(std::shared_ptr<platform::ManualClock> clock,
                                               std::shared_ptr<platform::ManualQueue> serverQueue,
                                               std::shared_ptr<platform::ManualQueue> sendQueue) {
    StreamServer::Services services;
    services.queue = serverQueue;
    services.sendQueue = std::move(sendQueue);
    services.makeListener = platform::systemListenerFactory();
    services.runAndWait = [clock, serverQueue](std::function<void()> task) {
        bool done = false;
        serverQueue->post([task = std::move(task), &done] {
            task();
            done = true;
        });
        clock->runUntil([&] { return done; });
    };
    services.subnets = [] { return LocalNetwork::subnets({}); };
    return services;
}

}  // namespace duvela::testing
