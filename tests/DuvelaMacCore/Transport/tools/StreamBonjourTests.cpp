// The stream server's Bonjour service as a browser sees it, against a real avahi-daemon: run by
// scripts/test-net-avahi inside a network namespace with a private system bus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DuvelaMacCore/Transport/StreamServer.h"
#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/AvahiDaemon.h"
#include "tests/support/NetLoopback.h"

namespace duvela {
namespace {

using testing::browse;
using testing::startAvahiDaemon;
using testing::stopProcess;

// Follows one service through its life: started with the firewall flag set, seen by a browser,
// then changed while running. Browsing is repeated because an announcement takes time to reach the
// daemon's clients.
TEST(StreamServerBonjour, BrowsersSeeTheServiceWithItsIdVersionAndFirewallFlag) {
    const char* conf = std::getenv("DUVELA_AVAHI_CONF");
    if (conf == nullptr)
        GTEST_SKIP() << "needs the namespace and private bus of scripts/test-net-avahi";
    pid_t daemon = startAvahiDaemon(conf);
    ASSERT_GT(daemon, 0);

    StreamServer::Options options;
    options.linkSecrets = {Bytes(32, 1)};
    options.bonjourName = "Duvela Stream";
    options.macID = "MAC-STREAM-1";
    options.deviceVerifier = [](const std::string&) {
        return StreamServer::DeviceLookup::unknown();
    };
    auto callbacks = std::make_shared<testing::ServerCallbacks>();
    auto server = StreamServer::make(options, RunLogger::disabled("bonjour"),
                                     callbacks->delegates(), LinuxEngineServices::serverServices());
    testing::Recorder recorder;
    std::optional<std::string> registered;
    // The name is written inside recorder.update() so that the waitUntil() below notices the
    // change. The hook is set before start(), or the registration could be missed.
    callbacks->onServiceRegistered = [&](const std::string& name) {
        recorder.update([&] { registered = name; });
    };
    // Set before start(), so the first announcement should already carry the flag.
    server->setFirewallFlag(true);
    ASSERT_TRUE(server->start().has_value());
    ASSERT_TRUE(recorder.waitUntil([&] { return registered.has_value(); },
                                   std::chrono::milliseconds(20000)));
    std::string seen;
    bool found = false;
    // Up to 20 tries, ending at the first output with all three entries. The quotes are part of
    // the search text, so "pv=1" does not match an entry such as "pv=10".
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        seen = browse("_duvela._tcp");
        found = seen.find("\"id=MAC-STREAM-1\"") != std::string::npos &&
                seen.find("\"pv=1\"") != std::string::npos &&
                seen.find("\"fw=1\"") != std::string::npos;
    }
    EXPECT_TRUE(found) << seen;
    // The port is matched between semicolons as a whole field: port 4012 would not be found in
    // ";40123;".
    EXPECT_NE(seen.find(fmt::format(";{};", *server->boundTCPPort())), std::string::npos) << seen;

    // The flag cleared: the running service is advertised again without "fw".
    server->setFirewallFlag(false);
    bool updated = false;
    // The id must be present as well, because an empty browse result also lacks "fw=" and would
    // otherwise pass as an update.
    for (int attempt = 0; attempt < 20 && !updated; ++attempt) {
        seen = browse("_duvela._tcp");
        updated = seen.find("\"id=MAC-STREAM-1\"") != std::string::npos &&
                  seen.find("fw=") == std::string::npos;
    }
    EXPECT_TRUE(updated) << seen;
    // The server stops and is released while the daemon still runs, so its service can be
    // withdrawn from a live daemon.
    server->stop("macStopped");
    server.reset();
    stopProcess(daemon);
}

}  // namespace
}  // namespace duvela
