/*
 * Runs the firewall tool as a separate process against a fake firewalld on a private D-Bus daemon
 * and compares what it prints with whole expected phrases. The fixture starts the fake and puts
 * its bus address into the environment; a test then hands the fake a state and runs the tool, in
 * that order, since the tool reads what was set last. One test walks a table of states and command
 * lines, with a folder standing in for the system's root. The other sends the same tool through
 * `FirewallCheck::current`, which turns the printed phrases into a `FirewallState`.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/FakeFirewalld.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

using testing::FakeFirewalld;
using testing::FakeState;

class FirewallToolTest : public ::testing::Test {
  protected:
    // Declared before `firewalld`, so it is destroyed after it: the folder the fake was given
    // outlives the fake.
    testing::TemporaryDirectory temp;
    // Optional because it is built in `SetUp`, where a bus that does not start can still skip the
    // test.
    std::optional<FakeFirewalld> firewalld;

    void SetUp() override {
        firewalld.emplace(temp.path());
        // `GTEST_SKIP` returns from `SetUp`, so the address below is exported only for a bus that
        // is ready, and the test body does not run without one.
        if (!firewalld->ready()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", firewalld->address().c_str(), 1);
    }

    // The tool's answers to the three questions, "-" for no answer.
    std::vector<std::string> answers(const std::vector<std::string>& options = {}) {
        // Holds one entry for each question, in the order asked: global state, block all, app
        // blocked. The `expected` lists of the table rely on that order.
        std::vector<std::string> result;
        for (const auto& question : std::vector<std::vector<std::string>>{
                 {"--getglobalstate"}, {"--getblockall"}, {"--getappblocked", "/opt/x"}}) {
            // Each question gets a process of its own, so one that goes unanswered leaves the
            // other two entries intact.
            std::vector<std::string> argv{DUVELA_FIREWALL_TOOL};
            // The options go before the question. They are copied here, before the inner `options`
            // below hides the parameter of the same name.
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), question.begin(), question.end());
            // Far more time than the tool needs, so that a loaded machine cannot fail the case.
            ProcessOptions options;
            // In nanoseconds: 60 seconds for each run, thus up to three minutes for one call of
            // `answers`.
            options.timeoutNs = 60'000'000'000;
            const auto run = LinuxProcessRunner().run(argv, options);
            // Output counts only after a clean exit. A run that ends in another way becomes "-",
            // and whatever it printed is dropped.
            result.push_back(run.exitedCleanly() ? run.output : "-");
        }
        return result;
    }
};

// The phrases are compared as whole strings, final newline included, so a change in the tool's
// wording has to be made here too.
const std::string on = "Firewall is enabled. (State = 1)\n";
const std::string off = "Firewall is disabled. (State = 0)\n";
const std::string notBlockingAll = "Block all state set to disabled.\n";
// Rows that pass no port options expect an answer about 47123 for both protocols.
const std::string permitted = "TCP and UDP port 47123 is permitted\n";
const std::string blocked = "TCP and UDP port 47123 is blocked\n";
// With `--tcp-port` and `--udp-port` given, the answer names each protocol with its own port.
const std::string splitPermitted =
    "Incoming TCP to port 46189 and UDP to port 45979 is permitted\n";
const std::string splitBlocked = "Incoming TCP to port 46189 and UDP to port 45979 is blocked\n";

// An answer followed by the zone it names.
std::string in(const std::string& answer, const std::string& zone) {
    // "-" is replaced by nothing, so `in("-", "home")` is just "Zone: home\n": a run that exits
    // cleanly and knows the zone but gives no verdict. A bare "-" in a row means the run did not
    // exit cleanly.
    return (answer == "-" ? "" : answer) + "Zone: " + zone + "\n";
}

// Files of the system the tool reads beside the bus.
void write(const fs::path& file, const std::string& text) {
    // An output stream creates the file but not its folders. The temporary stream closes at the
    // end of its statement, so the text is written out before the tool starts.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A kernel whose module lists the tool can read: `loaded` in the list of loaded modules.
void kernel(const fs::path& root, const std::string& loaded) {
    // The release names the folder under lib/modules, so it must stay the same as in the path of
    // modules.builtin below.
    write(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    // `loaded` must be empty or end in a newline, as the veth line follows it directly. That line
    // keeps the list from being empty even when `loaded` is.
    write(root / "proc/modules", loaded + "veth 40960 0 - Live 0x0000000000000000\n");
    write(root / "lib/modules/6.1.0-test/modules.builtin", "kernel/net/ipv4/tcp_cubic.ko\n");
}

// Zones, policies, rich rules, firewalld's states and listeners on split ports, each as firewalld
// holds them, and what the tool answers to the check's three questions. The phone's network is
// the one of the test's own interface where a row names it.
TEST_F(FirewallToolTest, ReadsFirewalldOverTheBus) {
    using Ports = std::vector<std::pair<std::string, std::string>>;
    const Ports both = {{"47123", "tcp"}, {"47123", "udp"}};
    // No zone names wlan0 until a row puts it there, so in many rows it falls to the default zone,
    // public.
    const std::vector<std::string> wifi = {"--interface", "wlan0"};
    const std::vector<std::string> split = {"--tcp-port", "46189", "--udp-port", "45979"};
    // Phones come in on the test's own interface, 10.47.123.1/24: its zone opens both ports.
    const std::string own = testing::privateNetwork().interface;
    const std::vector<std::string> local = {"--interface", own};
    // Assigns whole lists, so a row that wants other interfaces or no ports must change them after
    // this call. The references it captures stay valid because the rows run inside this test.
    const auto opened = [&](FakeState& s, std::vector<std::string> rules) {
        s.zones["home"].interfaces = {own};
        s.zones["home"].ports = both;
        s.zones["home"].rules = std::move(rules);
    };
    struct Case {
        const char* name;
        // Applied to a freshly made state, so a row lists only what differs from the fake's
        // defaults.
        std::function<void(FakeState&)> change;
        std::vector<std::string> options;
        std::vector<std::string> expected;
        // Left out, it is null and the row's root folder stays empty.
        std::function<void(const fs::path&)> files = nullptr;
    };
    const std::vector<Case> cases{
        {"nothing opens the port", [](FakeState&) {}, wifi, {on, notBlockingAll, blocked}},
        {"a port range of the default zone, which holds the interface by default",
         [](FakeState& s) {
             // 47123 lies within 47000-48000 for both protocols. The answer carries no zone line,
             // because the default zone decides.
             s.zones["public"].ports = {{"47000-48000", "tcp"}, {"47000-48000", "udp"}};
         },
         wifi,
         {on, notBlockingAll, permitted}},
        // The video would not get through.
        {"the port for TCP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "tcp"}};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the port for UDP only",
         [](FakeState& s) {
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"services and ports of the interface's zone",
         [](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].services = {"ssh", "duvela"};
             // TCP comes from the zone's second service and UDP from its own port list, so the two
             // sources have to be added together. The ssh service alone would open only 22.
             s.services = {{"ssh", {{"22", "tcp"}}}, {"duvela", {{"47123", "tcp"}}}};
             s.zones["home"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, in(permitted, "home")}},
        // The default zone takes only interfaces no other zone holds; the advice names the one
        // that does.
        {"the default zone opens it, the interface's zone does not",
         [&](FakeState& s) {
             s.zones["public"].ports = both;
             s.zones["home"].interfaces = {"wlan0"};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "home")}},
        {"the interface in no zone meets the default one",
         [&](FakeState& s) {
             // The open ports belong to eth1's zone and must not be credited to wlan0, which falls
             // to the closed default zone.
             s.zones["home"].interfaces = {"eth1"};
             s.zones["home"].ports = both;
         },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the interface held by the default zone itself",
         [&](FakeState& s) { s.zones["public"].interfaces = {"wlan0"}; },
         wifi,
         {on, notBlockingAll, blocked}},
        {"the interface's zone opens it, the default zone does not",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"eth1", "wlan0"};
             s.zones["home"].ports = both;
         },
         wifi,
         {on, notBlockingAll, in(permitted, "home")}},
        {"the interface held by a zone's wildcard",
         [&](FakeState& s) {
             // A trailing "+" matches any interface whose name begins with what precedes it, so
             // "wl+" holds wlan0.
             s.zones["home"].interfaces = {"wl+"};
             s.zones["home"].ports = both;
         },
         wifi,
         {on, notBlockingAll, in(permitted, "home")}},
        {"TCP in one zone, UDP in another",
         [](FakeState& s) {
             // Openings of different zones do not add up: wlan0's packets meet home alone, where
             // UDP is missing.
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = {{"47123", "tcp"}};
             s.zones["public"].ports = {{"47123", "udp"}};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "home")}},
        {"a zone that accepts everything",
         [](FakeState& s) {
             s.zones["trusted"].interfaces = {"wlan0"};
             // The target applies to packets no rule has decided, so the zone lets the ports in
             // without listing them.
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, in(permitted, "trusted")}},
        {"a zone opened by protocol",
         [](FakeState& s) {
             s.zones["closed"].interfaces = {"wlan0"};
             s.zones["closed"].protocols = {"tcp", "udp"};
         },
         wifi,
         {on, notBlockingAll, in(permitted, "closed")}},
        {"a zone opened for TCP only by protocol",
         [](FakeState& s) {
             // Opening by protocol covers each port of that protocol. Without "udp" the video's
             // half is missing, and "icmp" does not replace it.
             s.zones["closed"].interfaces = {"wlan0"};
             s.zones["closed"].protocols = {"tcp", "icmp"};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "closed")}},
        // A phone's address decides whether a source's zone takes its packets.
        {"a zone bound to sources that opens it while the interface's does not",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             // wlan0's network is not known here, so a phone may fall into trusted, which accepts,
             // or home, which does not. The expected result is no answer, not a guess.
             s.zones["trusted"].sources = {"192.168.1.0/24"};
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, "-"}},
        {"a zone bound to sources that agrees",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             // Whichever of the two zones takes the phone, the ports are open, so there is a
             // verdict. No zone is named, as either could be the one.
             s.zones["home"].ports = both;
             s.zones["trusted"].sources = {"192.168.1.0/24"};
             s.zones["trusted"].target = "ACCEPT";
         },
         wifi,
         {on, notBlockingAll, permitted}},
        {"a zone bound to the phone's whole network",
         [&](FakeState& s) {
             opened(s, {});
             s.zones["drop"].sources = {"10.47.0.0/16"};
             s.zones["drop"].target = "DROP";
         },
         local,
         {on, notBlockingAll, in(blocked, "drop")}},
        {"a zone bound to another network",
         [&](FakeState& s) {
             opened(s, {});
             s.zones["drop"].sources = {"10.47.124.0/24", "fd00::/8"};
             s.zones["drop"].target = "DROP";
         },
         local,
         {on, notBlockingAll, in(permitted, "home")}},
        {"the interface not known, and the zones holding one disagree",
         [&](FakeState& s) {
             // Without `--interface` the phone may arrive through home, which is closed, or work,
             // which is open.
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["work"].interfaces = {"eth0"};
             s.zones["work"].ports = both;
         },
         {},
         {on, notBlockingAll, "-"}},
        {"the interface not known, and every zone holding one opens it",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             // One zone opens the ports by list and the other by target; the verdicts are
             // compared, not the settings behind them.
             s.zones["home"].ports = both;
             s.zones["work"].interfaces = {"eth0"};
             s.zones["work"].target = "ACCEPT";
         },
         {},
         {on, notBlockingAll, permitted}},
        // After a fallback each listener has a port of its own.
        {"split ports: the TCP port opened for both protocols",
         [](FakeState& s) {
             // UDP is open on 46189, but the UDP listener is on 45979, so half of the connection
             // is refused.
             s.zones["public"].ports = {{"46189", "tcp"}, {"46189", "udp"}};
         },
         split,
         {on, notBlockingAll, splitBlocked}},
        {"split ports: each opened for its protocol",
         [](FakeState& s) {
             s.zones["public"].ports = {{"46189", "tcp"}, {"45979", "udp"}};
         },
         split,
         {on, notBlockingAll, splitPermitted}},
        {"split ports: the other way round",
         [](FakeState& s) {
             // Both numbers are open, each for the wrong protocol, so matching numbers alone would
             // give a false "permitted".
             s.zones["public"].ports = {{"45979", "tcp"}, {"46189", "udp"}};
         },
         split,
         {on, notBlockingAll, splitBlocked}},
        {"panic mode",
         [](FakeState& s) { s.panic = true; },
         wifi,
         {"Firewall is blocking all incoming connections. (State = 2)\n",
          "Block all state set to enabled.\n", blocked}},
        // Policies into the computer itself judge the zone's packets before its own rules (a
        // negative priority, the default one) or after them.
        {"a policy into the computer that accepts",
         [](FakeState& s) {
             s.zones["closed"].interfaces = {"wlan0"};
             // The row sets no egress and so takes the fake's default, a policy into the computer.
             // Designated initializers must follow the order in which the struct declares its
             // fields.
             s.policies["in"] = {.target = "ACCEPT", .ingress = {"closed"}};
         },
         wifi,
         {on, notBlockingAll, in(permitted, "closed")}},
        {"a policy from any zone that opens the ports",
         [&](FakeState& s) {
             s.zones["closed"].interfaces = {"wlan0"};
             // This policy has no accepting target; its port list alone opens the ports, for
             // packets from any zone.
             s.policies["in"] = {.ingress = {"ANY"}, .ports = both};
         },
         wifi,
         {on, notBlockingAll, in(permitted, "closed")}},
        {"a policy that refuses before the zone's own openings",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = both;
             // With the default priority the policy goes first, so REJECT settles the packets
             // before home's port list is reached.
             s.policies["in"] = {.target = "REJECT", .ingress = {"home"}};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "home")}},
        {"a policy that refuses after the zone's own openings",
         [&](FakeState& s) {
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["home"].ports = both;
             // Priority 10 is positive, so home's ports have accepted the packets before DROP can
             // apply.
             s.policies["in"] = {.target = "DROP", .priority = 10, .ingress = {"home"}};
         },
         wifi,
         {on, notBlockingAll, in(permitted, "home")}},
        {"policies of other zones, or onward from this one",
         [&](FakeState& s) {
             s.zones["closed"].interfaces = {"wlan0"};
             s.policies["other"] = {.target = "ACCEPT", .ingress = {"work"}};
             // Neither policy applies: one takes packets from work, and the other takes closed's
             // packets but only those forwarded onward, since egress ANY does not include the
             // computer itself.
             s.policies["onward"] = {.target = "ACCEPT", .ingress = {"closed"}, .egress = {"ANY"}};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "closed")}},
        // Rich rules take their places among the zone's own: refusals before what it opens.
        {"a rich rule refusing the phone's network",
         [&](FakeState& s) {
             opened(s, {R"(rule family="ipv4" source address="10.47.123.0/24" reject)"});
         },
         local,
         {on, notBlockingAll, in(blocked, "home")}},
        {"a rich rule dropping a wider network",
         [&](FakeState& s) { opened(s, {R"(rule source address="10.0.0.0/255.0.0.0" drop)"}); },
         local,
         {on, notBlockingAll, in(blocked, "home")}},
        {"a rich rule refusing the video's port",
         [&](FakeState& s) {
             // 47000-47200 contains 47123, so UDP is refused while TCP stays open. Both are
             // needed, hence blocked.
             opened(s, {R"(rule family="ipv4" port port="47000-47200" protocol="udp" reject)"});
         },
         local,
         {on, notBlockingAll, in(blocked, "home")}},
        {"a rich rule refusing part of the phone's network",
         [&](FakeState& s) {
             opened(s, {R"(rule family="ipv4" source address="10.47.123.128/25" reject)"});
         },
         local,
         {on, notBlockingAll, in("-", "home")}},
        {"a rich rule refusing addresses the phone's network is not known to hold",
         [&](FakeState& s) {
             opened(s, {R"(rule family="ipv4" source address="10.47.123.0/24" reject)"});
             // Must follow `opened`, which puts the test's own interface here. The network behind
             // wlan0 is not known, so the refused range may or may not hold the phone.
             s.zones["home"].interfaces = {"wlan0"};
         },
         wifi,
         {on, notBlockingAll, in("-", "home")}},
        {"rich rules refusing by an ipset, or up to a rate",
         [&](FakeState& s) {
             // Neither rule gives a firm verdict: the ipset's members are not spelled out in the
             // rule, and the limited rule refuses only up to two packets a minute. The last two
             // literals join into a single rule.
             opened(s, {R"(rule source ipset="phones" drop)",
                        R"(rule family="ipv4" port port="47123" protocol="tcp" reject limit )"
                        R"(value="2/m")"});
         },
         local,
         {on, notBlockingAll, in("-", "home")}},
        {"rich rules that cannot meet the phone",
         [&](FakeState& s) {
             // Each rule misses for a reason of its own: another network, a negated source that
             // excludes the phone's network, IPv6, logging without a verdict, and an ICMP type.
             // Home's open ports therefore decide.
             opened(s, {R"(rule family="ipv4" source address="192.168.77.0/24" reject)",
                        R"(rule family="ipv4" source not address="10.47.123.0/24" drop)",
                        R"(rule source address="fd00::/8" reject)",
                        R"(rule family="ipv4" port port="47123" protocol="tcp" log prefix="x")",
                        R"(rule family="ipv4" icmp-block name="echo-request")"});
         },
         local,
         {on, notBlockingAll, in(permitted, "home")}},
        {"an accepting rule placed before the refusing one",
         [&](FakeState& s) {
             // Priority -10 puts the accepting rule ahead of the refusing one, which has the
             // default priority 0. Both cover the phone's whole network, so the first to match
             // settles it.
             opened(s, {R"(rule priority="-10" source address="10.47.123.0/24" accept)",
                        R"(rule source address="10.47.123.0/24" reject)"});
         },
         local,
         {on, notBlockingAll, in(permitted, "home")}},
        {"a refusing rule placed after the zone's openings",
         [&](FakeState& s) {
             // A positive priority places the rule after the zone's port list, which has accepted
             // the packets by then.
             opened(s, {R"(rule priority="5" source address="10.47.123.0/24" reject)"});
         },
         local,
         {on, notBlockingAll, in(permitted, "home")}},
        {"rich rules that accept the ports",
         [&](FakeState& s) {
             opened(s, {R"(rule family="ipv4" port port="47123" protocol="tcp" accept)",
                        R"(rule family="ipv4" port port="47123" protocol="udp" accept)"});
             // `opened` has just listed both ports; without clearing them the row would pass even
             // if the accepting rules were ignored.
             s.zones["home"].ports.clear();
         },
         local,
         {on, notBlockingAll, in(permitted, "home")}},
        {"a rich rule accepting part of the phone's network",
         [&](FakeState& s) {
             opened(s, {R"(rule family="ipv4" source address="10.47.123.0/25" accept)"});
             s.zones["home"].ports.clear();
         },
         local,
         {on, notBlockingAll, in("-", "home")}},
        {"a rich rule not understood",
         [&](FakeState& s) { opened(s, {R"(rule family="ipv4" teleport reject)"}); },
         local,
         {on, notBlockingAll, in("-", "home")}},
        {"a policy's rich rule refusing the phone's network",
         [&](FakeState& s) {
             opened(s, {});
             // The policy has no deciding target of its own, but its rule refuses the whole phone
             // network, and at the default priority that comes before home's open ports.
             s.policies["in"] = {.ingress = {"home"},
                                 .rules = {R"(rule source address="10.47.123.0/24" reject)"}};
         },
         local,
         {on, notBlockingAll, in(blocked, "home")}},
        {"rich rules of a zone the phone never meets do not matter",
         [](FakeState& s) {
             // Puts wlan0 in home, so public's accepting rule must not influence the answer.
             s.zones["home"].interfaces = {"wlan0"};
             s.zones["public"].rules = {"rule family=ipv4 accept"};
         },
         wifi,
         {on, notBlockingAll, in(blocked, "home")}},
        {"zone settings refused",
         [](FakeState& s) { s.zones["public"].denied = true; },
         wifi,
         {on, notBlockingAll, "-"}},
        // There but not running: nothing is known, which is not "no firewall".
        {"failed", [](FakeState& s) { s.state = "FAILED"; }, wifi, {"-", "-", "-"}},
        {"starting", [](FakeState& s) { s.state = "INIT"; }, wifi, {"-", "-", "-"}},
        // Stopped or killed, firewalld may leave its rules behind, which only root can list.
        {"stopped, its configuration and the kernel's filter left",
         [](FakeState& s) { s.onBus = false; },
         wifi,
         {"-", "-", "-"},
         [](const fs::path& root) {
             write(root / "etc/firewalld/firewalld.conf", "CleanupOnExit=no\n");
             // nf_tables is among the loaded modules, so rules may still be in force and even the
             // global state goes unanswered.
             kernel(root, "nf_tables 368640 0 - Live 0x0000000000000000\n");
         }},
        {"stopped, and a kernel whose filter cannot be seen",
         [](FakeState& s) { s.onBus = false; },
         wifi,
         {"-", "-", "-"}},
        {"stopped, and a kernel that can filter nothing",
         [](FakeState& s) { s.onBus = false; },
         wifi,
         {off, "-", "-"},
         [](const fs::path& root) {
             write(root / "etc/firewalld/firewalld.conf", "CleanupOnExit=no\n");
             // Same configuration as above, but neither module list names a packet filter: one has
             // only veth, the other only tcp_cubic. That is enough to answer "disabled", though
             // the other two questions stay unanswered.
             kernel(root, "");
         }},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Compares the option lists by value to find the rows that need the test's own interface.
        // A missing one fails those rows without stopping the rest.
        if (c.options == local && own.empty()) {
            ADD_FAILURE() << c.name << ": no interface of the test's own; "
                          << testing::privateNetwork().failure;
            continue;
        }
        // A new state for each row, so no zone, policy or flag carries over from the one before.
        FakeState state;
        c.change(state);
        firewalld->set(state);
        // A numbered folder for each row keeps files written for one kernel or configuration out
        // of the next row's root.
        const fs::path root = temp.path() / ("root" + std::to_string(row++));
        // Created even when the row writes no files, so `--root` names a folder that exists.
        fs::create_directories(root);
        if (c.files) c.files(root);
        std::vector<std::string> options{"--root", root.string()};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // `EXPECT_EQ` rather than an assertion that stops, so one failing row does not hide the
        // later ones; the name tells which row it was.
        EXPECT_EQ(answers(options), c.expected) << c.name;
    }
}

// The listeners on fallback ports, phones offered the Wi-Fi: the check asks about TCP on the
// control port and UDP on the video port, in the Wi-Fi's zone.
TEST_F(FirewallToolTest, TheFirewallCheckReadsTheToolsPhrases) {
    // Unlike the table's states, this one is kept and altered step by step, and reaches the fake
    // only with each `set`.
    FakeState state;
    state.zones["home"].interfaces = {"wlan0"};
    state.zones["home"].ports = {{"47124", "tcp"}, {"47125", "udp"}};
    firewalld->set(state);
    FirewallCheck::Tool tool{DUVELA_FIREWALL_TOOL};
    tool.timeoutNs = 60'000'000'000;
    // TCP port first, UDP port second, then the interface phones come in on.
    tool.target = FirewallTarget{47124, 47125, "wlan0"};
    // The facts are, in order: enabled, blocks everything, blocks the ports, and the zone. Here
    // 47124/tcp and 47125/udp are both open in home.
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool),
              (FirewallState{true, false, false, "home"}));
    // UDP is now open on 47124, but the target asks about 47125, so the third fact turns to true
    // while the zone stays home.
    state.zones["home"].ports = {{"47124", "tcp"}, {"47124", "udp"}};
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool),
              (FirewallState{true, false, true, "home"}));
    // Without a target the check falls back to 47123 for both protocols. Home gives up its
    // interface, public opens the port, and the expected state names no zone.
    tool.target = std::nullopt;
    state.zones["home"].interfaces.clear();
    state.zones["public"].ports = {{"47123", "tcp"}, {"47123", "udp"}};
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, false, false}));

    // Panic mode turns the second fact to true while the firewall still counts as enabled.
    state.panic = true;
    state.zones["public"].ports.clear();
    firewalld->set(state);
    EXPECT_EQ(FirewallCheck::current("/opt/duvela", tool), (FirewallState{true, true, true}));
}

}  // namespace
}  // namespace duvela::platform
