// The Avahi advertiser against a real avahi-daemon. scripts/test-net-avahi runs this program
// inside a network namespace with a private system bus (DBUS_SYSTEM_BUS_ADDRESS) and passes the
// daemon's configuration in DUVELA_AVAHI_CONF; each test starts and stops the daemon itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/support/AvahiDaemon.h"
#include "tests/support/NetLoopback.h"

namespace duvela::platform {
namespace {

using Kind = ServiceAdvertiser::Event::Kind;

using testing::browse;
using testing::startAvahiDaemon;
using testing::stopProcess;

// Names in avahi-browse's parsable output, where punctuation and spaces are written as a
// backslash and three decimal digits (a space is \032, "#" is \035).
std::string parsable(const std::string& name) {
    // Only ASCII letters, digits, "-" and "_" are expected to pass unescaped; "Duvela Test" comes
    // out as ";Duvela\032Test;".
    std::string out;
    for (char c : name) {
        bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        out += plain ? std::string(1, c) : fmt::format("\\{:03d}", static_cast<int>(c));
    }
    // The semicolons are the field separators of the output, so a match covers the whole name:
    // ";Duvela\032Test;" is not found in a line for "Duvela Test #2", where "\032\0352" follows.
    return ";" + out + ";";
}

class ServiceAdvertiserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* conf = std::getenv("DUVELA_AVAHI_CONF");
        // Skipping here keeps the test body from running, but TearDown still runs, with daemon at
        // its initial -1.
        if (conf == nullptr) {
            GTEST_SKIP() << "needs the namespace and private bus of scripts/test-net-avahi";
        }
        configuration = conf;
    }
    void TearDown() override {
        // The fixture lets go of its advertisers while the daemon is still up, so stopping the
        // daemon comes last.
        advertisers.clear();
        stopProcess(daemon);
    }

    // ASSERT_GT needs a function that returns void, so the process id is left in daemon instead of
    // being returned.
    void startDaemon() {
        daemon = startAvahiDaemon(configuration);
        ASSERT_GT(daemon, 0);
    }
    void stopDaemon() {
        stopProcess(daemon);
        // Forgetting the id keeps TearDown from signalling a process that is already gone and
        // whose number may have been given out again.
        daemon = -1;
    }

    // An advertiser with the log of its events. The recorder and the log are shared pointers
    // because the event handler holds them too: the struct can then be moved into the vector
    // without disturbing a handler already installed.
    struct Watched {
        std::shared_ptr<ServiceAdvertiser> advertiser;
        std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
        std::shared_ptr<std::vector<ServiceAdvertiser::Event>> events =
            std::make_shared<std::vector<ServiceAdvertiser::Event>>();

        // Waits up to 20 seconds for an event of this kind at index `after` or later, looking
        // through events already logged as well as new ones. With one event logged, waitFor(kind,
        // 1) ignores it and waits for a second.
        bool waitFor(Kind kind, std::size_t after = 0) {
            return recorder->waitUntil(
                [&] {
                    for (std::size_t i = after; i < events->size(); ++i) {
                        if ((*events)[i].kind == kind) return true;
                    }
                    return false;
                },
                std::chrono::milliseconds(20000));
        }
        // The number of events so far, which is also the index of the next one: pass it to waitFor
        // to accept only what comes later.
        std::size_t count() {
            return recorder->locked([&] { return events->size(); });
        }
    };

    // The reference points into the advertisers vector, so another call to make() can invalidate
    // it when the vector grows. Each test here calls it once.
    Watched& make() {
        Watched watched;
        watched.advertiser = makeServiceAdvertiser(queue);
        auto recorder = watched.recorder;
        auto events = watched.events;
        // The handler captures copies of the two shared pointers and not `watched`, a local that
        // is moved from below.
        watched.advertiser->setEventHandler([recorder, events](const ServiceAdvertiser::Event& e) {
            recorder->update([&] { events->push_back(e); });
        });
        advertisers.push_back(std::move(watched));
        return advertisers.back();
    }

    // The firewall flag is expressed by presence: "fw=1" is added when set, and the key is left
    // out altogether when not.
    static ServiceRecord record(std::string name, bool firewall) {
        TXTRecord txt = {{"id", "mac-test-1"}, {"pv", "1"}};
        if (firewall) txt.push_back({"fw", "1"});
        return ServiceRecord{std::move(name), "_duvela._tcp", 47123, txt};
    }

    // Declared before the advertisers and so destroyed after them.
    std::shared_ptr<AsioSerialQueue> queue = AsioSerialQueue::create("test.bonjour");
    std::string configuration;
    pid_t daemon = -1;
    std::vector<Watched> advertisers;
};

TEST_F(ServiceAdvertiserTest, BrowsersSeeTheServiceAndItsTXTUpdates) {
    startDaemon();
    auto& watched = make();
    watched.advertiser->advertise(record("Duvela Test", true));
    ASSERT_TRUE(watched.waitFor(Kind::registered));
    EXPECT_EQ(watched.advertiser->registeredName(), "Duvela Test");

    std::string seen = browse("_duvela._tcp");
    // parsable() supplies the semicolons around the name, so the text looked for is
    // "=;lo;IPv4;Duvela\032Test;_duvela._tcp;local;".
    EXPECT_NE(seen.find("=;lo;IPv4" + parsable("Duvela Test") + "_duvela._tcp;local;"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\"id=mac-test-1\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"pv=1\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"fw=1\""), std::string::npos) << seen;
    EXPECT_NE(seen.find(";47123;"), std::string::npos) << seen;

    // The firewall flag cleared: "fw" disappears rather than turning "0".
    watched.advertiser->advertise(record("Duvela Test", false));
    bool updated = false;
    // The change may take a while to reach browsers, so it is looked for up to twenty times. The
    // "id" entry has to be there as well: output without the service would also lack "fw=".
    for (int attempt = 0; attempt < 20 && !updated; ++attempt) {
        seen = browse("_duvela._tcp");
        updated = seen.find("\"id=mac-test-1\"") != std::string::npos &&
                  seen.find("fw=") == std::string::npos;
    }
    EXPECT_TRUE(updated) << seen;
}

TEST_F(ServiceAdvertiserTest, ANameHeldByAnotherHostIsRegisteredUnderAnAlternative) {
    // The script runs a rival responder in a namespace of its own, one veth link away.
    const char* rival = std::getenv("DUVELA_AVAHI_RIVAL");
    if (rival == nullptr) GTEST_SKIP() << "no rival responder was started";
    startDaemon();
    bool rivalSeen = false;
    // The rival's name must be visible from here before ours is advertised, or the test could run
    // without any conflict.
    for (int attempt = 0; attempt < 20 && !rivalSeen; ++attempt) {
        rivalSeen = browse("_duvela._tcp").find(parsable(rival)) != std::string::npos;
    }
    ASSERT_TRUE(rivalSeen);

    auto& watched = make();
    watched.advertiser->advertise(record(rival, false));
    // When the rival answers our probes late, our name is first established and the conflict
    // comes with the rival's next announcement; the advertiser then registers again.
    std::optional<std::string> name;
    std::size_t handled = 0;
    // Allows for a first registration under the contested name. If the first event leaves the name
    // equal to the rival's, `handled` is 1 and the next round waits for an event at index 1 or
    // later.
    for (int registration = 0; registration < 4; ++registration) {
        ASSERT_TRUE(watched.waitFor(Kind::registered, handled));
        // Counted before the name is read: a registration that lands between the two lines is
        // still ahead of `handled`, so the next round finds it.
        handled = watched.count();
        name = watched.advertiser->registeredName();
        if (name && *name != rival) break;
    }
    ASSERT_TRUE(name.has_value());
    EXPECT_NE(*name, rival);
    // Avahi builds an alternative by appending to the name, as in "Name #2", so the rival's name
    // remains its beginning.
    EXPECT_TRUE(name->starts_with(rival)) << *name;

    // A later TXT update, made under the registered name, reaches browsers.
    watched.advertiser->advertise(record(*name, true));
    bool updated = false;
    std::string seen;
    for (int attempt = 0; attempt < 20 && !updated; ++attempt) {
        seen = browse("_duvela._tcp");
        updated = seen.find(parsable(*name)) != std::string::npos &&
                  seen.find("\"fw=1\"") != std::string::npos;
    }
    EXPECT_TRUE(updated) << seen;
    // Advertising under the alternative name must count as an update of the same service, not as a
    // reason to pick yet another name.
    EXPECT_EQ(watched.advertiser->registeredName(), name);
}

TEST_F(ServiceAdvertiserTest, WithoutADaemonItReportsAndRegistersOnceTheDaemonComes) {
    auto& watched = make();
    watched.advertiser->advertise(record("Duvela Late", false));
    ASSERT_TRUE(watched.waitFor(Kind::daemonUnavailable));
    EXPECT_EQ(watched.advertiser->registeredName(), std::nullopt);

    // advertise() is not called again: the advertiser has to keep the record and register it by
    // itself.
    startDaemon();
    ASSERT_TRUE(watched.waitFor(Kind::registered));
    EXPECT_NE(browse("_duvela._tcp").find(parsable("Duvela Late")), std::string::npos);
}

TEST_F(ServiceAdvertiserTest, SurvivesADaemonRestart) {
    startDaemon();
    auto& watched = make();
    watched.advertiser->advertise(record("Duvela Restart", false));
    ASSERT_TRUE(watched.waitFor(Kind::registered));
    // Taken before the daemon stops, so that the wait below accepts only an event that follows.
    std::size_t before = watched.count();

    stopDaemon();
    ASSERT_TRUE(watched.waitFor(Kind::daemonUnavailable, before));
    // The first registration lies before this mark and cannot satisfy the last wait.
    std::size_t during = watched.count();
    startDaemon();
    ASSERT_TRUE(watched.waitFor(Kind::registered, during));
    EXPECT_NE(browse("_duvela._tcp").find(parsable("Duvela Restart")), std::string::npos);
}

TEST_F(ServiceAdvertiserTest, WithoutASystemBusItReportsAndKeepsRunning) {
    if (std::getenv("DUVELA_AVAHI_NO_BUS") == nullptr) {
        GTEST_SKIP() << "runs in a process of its own whose bus address leads nowhere";
    }
    auto& watched = make();
    watched.advertiser->advertise(record("Duvela No Bus", false));
    ASSERT_TRUE(watched.waitFor(Kind::daemonUnavailable));
    // With no bus to talk to, a further update and a stop must both return, and no name may
    // appear.
    watched.advertiser->advertise(record("Duvela No Bus", true));
    watched.advertiser->stop();
    EXPECT_EQ(watched.advertiser->registeredName(), std::nullopt);
}

}  // namespace
}  // namespace duvela::platform
