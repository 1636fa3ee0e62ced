// firewalld itself judging a phone's packets. In the test program's own network, on a private
// bus, firewalld holds the test's interface in a zone of its own ("phones", the default zone being
// another); the phone sits at the far end of the veth, in a network of its own. Each state is set
// as a person would set it, the firewall check reads it through the tool, and then the phone tries
// TCP and UDP to the listeners: the reading must be what really gets through, or not determined.
// Skipped where firewalld cannot run here (not installed, no right to make networks, no nftables
// in the kernel). Every wait is for a state, bounded by a guard against a hang.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "Platform/Process/ProcessRunner.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {

// A reading as the check's facts, for a failure to show.
void PrintTo(const FirewallState& state, std::ostream* out) {
    const auto fact = [](const std::optional<bool>& value) {
        return value ? (*value ? "yes" : "no") : "not determined";
    };
    *out << "{on: " << fact(state.enabled) << ", blocks all: " << fact(state.blockAll)
         << ", blocks the ports: " << fact(state.appBlocked)
         << ", zone: " << state.zone.value_or("none") << "}";
}

}  // namespace duvela

namespace duvela::platform {
namespace {
namespace real_firewalld_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* firewalldProgram = "/usr/sbin/firewalld";
constexpr std::uint16_t port = 47123;
// On the network of the test's own interface, 10.47.123.1/24.
constexpr const char* phoneAddress = "10.47.123.2/24";
constexpr auto guard = 2min;

constexpr const char* service = "org.fedoraproject.FirewallD1";
constexpr const char* objectPath = "/org/fedoraproject/FirewallD1";
constexpr const char* zoneInterface = "org.fedoraproject.FirewallD1.zone";

// A system program by name, where the system keeps it.
std::string program(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        if (::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0)
            return std::string(folder) + "/" + name;
    return name;
}

std::string run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.timeoutNs = 60'000'000'000;
    argv.front() = program(argv.front());
    const auto result = LinuxProcessRunner().run(argv, options);
    if (result.exitedCleanly()) return "";
    std::string command;
    for (const auto& argument : argv) command += argument + " ";
    return command + "ended with " + std::to_string(result.code) + " " + result.output;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

bool running(const std::string& interface) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return up;
}

// Polls `done` until it holds or the guard runs out.
bool await(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The phone's own network: the far end of the veth moved into a namespace of its own, held by a
// descriptor. Work runs there on a thread of its own, as a thread keeps the namespace it enters.
class PhoneNetwork {
  public:
    ~PhoneNetwork() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Nothing when made; else why not.
    std::string make(const std::string& peer) {
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) == 0)
                fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        if (fd_ < 0) return "no network namespace for the phone";
        const std::string here =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
        if (auto problem = run({"ip", "link", "set", peer, "netns", here}); !problem.empty())
            return problem;
        return in([&] {
            for (const auto& step : std::vector<std::vector<std::string>>{
                     {"ip", "link", "set", "lo", "up"},
                     {"ip", "address", "add", phoneAddress, "dev", peer},
                     {"ip", "link", "set", peer, "up"}})
                if (auto problem = run(step); !problem.empty()) return problem;
            return std::string();
        });
    }

    template <typename F>
    auto in(F work) -> decltype(work()) {
        decltype(work()) result{};
        std::thread([&] {
            if (::setns(fd_, CLONE_NEWNET) == 0) result = work();
        }).join();
        return result;
    }

  private:
    int fd_ = -1;
};

// A socket of the phone's from a source port of its own, so that no earlier flow's state lets a
// probe through.
int phoneSocket(int type) {
    static std::atomic<std::uint16_t> nextPort{41000};
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(nextPort++);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    return fd;
}

sockaddr_in listenerAddress() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, testing::privateNetwork().address.c_str(), &to.sin_addr);
    return to;
}

// Through, refused (the firewall's answer comes back as a refusal or an unreachable host), or
// nothing when neither came before the guard.
std::optional<bool> verdict(int error) {
    if (error == 0) return true;
    if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EACCES)
        return false;
    return std::nullopt;
}

std::optional<bool> tcpGetsThrough() {
    const int fd = phoneSocket(SOCK_STREAM);
    const sockaddr_in to = listenerAddress();
    std::optional<bool> result;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        result = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, std::chrono::milliseconds(guard).count()) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            result = verdict(error);
        }
    } else {
        result = verdict(errno);
    }
    ::close(fd);
    return result;
}

// The listener echoes: an answer is the datagram having got through.
std::optional<bool> udpGetsThrough() {
    const int fd = phoneSocket(SOCK_DGRAM);
    const sockaddr_in to = listenerAddress();
    std::optional<bool> result;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, "probe", 5, 0) == 5) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, std::chrono::milliseconds(guard).count()) == 1) {
            char answer[16];
            result =
                ::recv(fd, answer, sizeof answer, 0) > 0 ? std::optional(true) : verdict(errno);
        }
    }
    ::close(fd);
    return result;
}

// The listeners phones reach: TCP, whose handshake the kernel completes, and UDP, echoed.
class Listeners {
  public:
    Listeners() {
        const sockaddr_in at = listenerAddress();
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok_ = ::bind(tcp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
              ::listen(tcp_, 64) == 0 &&
              ::bind(udp_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
              ::pipe2(stop_, O_CLOEXEC) == 0;
        if (!ok_) return;
        echo_ = std::thread([this] {
            for (;;) {
                pollfd p[2]{{udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 || p[1].revents) return;
                char data[64];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t got = ::recvfrom(udp_, data, sizeof data, 0,
                                               reinterpret_cast<sockaddr*>(&from), &size);
                if (got > 0)
                    ::sendto(udp_, data, static_cast<std::size_t>(got), 0,
                             reinterpret_cast<sockaddr*>(&from), size);
            }
        });
    }
    ~Listeners() {
        if (echo_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            echo_.join();
        }
        for (const int fd : {tcp_, udp_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ok_; }

  private:
    int tcp_ = -1;
    int udp_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread echo_;
};

class RealFirewalld : public ::testing::Test {
  protected:
    testing::TemporaryDirectory temp;
    fs::path config = temp.path() / "config";
    std::optional<testing::PrivateBus> bus;
    sd_bus* control = nullptr;
    pid_t daemon = -1;

    void SetUp() override {
        const auto& network = testing::privateNetwork();
        if (!network.entered || network.interface.empty() || network.peer.empty())
            GTEST_SKIP() << "no network of the test's own: " << network.failure;
        if (::access(firewalldProgram, X_OK) != 0) GTEST_SKIP() << "firewalld is not installed";
        if (auto problem = phone.make(network.peer); !problem.empty()) GTEST_SKIP() << problem;
        ASSERT_TRUE(await([&] { return running(network.interface); }));
        // Every refusal must come back to the phone, however many came before.
        std::ofstream("/proc/sys/net/ipv4/icmp_ratelimit") << "0\n";

        bus.emplace(temp.path());
        if (!bus->started()) GTEST_SKIP() << "no private D-Bus daemon could be started here";
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
        ASSERT_GE(sd_bus_new(&control), 0);
        ASSERT_GE(sd_bus_set_address(control, bus->address().c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(control, 1), 0);
        ASSERT_GE(sd_bus_start(control), 0);
        sd_bus_set_method_call_timeout(control, 60'000'000);

        // Rules left when it stops, as a crashed firewalld leaves them.
        write(config / "firewalld.conf",
              "DefaultZone=public\nCleanupOnExit=no\nFirewallBackend=nftables\n");
        write(config / "zones/phones.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zone>"
              "<interface name=\"" +
                  network.interface + "\"/></zone>\n");
        daemon = ::fork();
        if (daemon == 0) {
            const std::string system = config.string();
            const std::string log = (temp.path() / "firewalld.log").string();
            ::execl(firewalldProgram, firewalldProgram, "--nofork", "--nopid", "--system-config",
                    system.c_str(), "--log-target", "file", "--log-file", log.c_str(), nullptr);
            ::_exit(127);
        }
        ASSERT_GT(daemon, 0);
        if (!awaitRunning())
            GTEST_SKIP() << "firewalld did not come up here:\n"
                         << testing::fileContents(temp.path() / "firewalld.log");
    }

    void TearDown() override {
        stop();
        sd_bus_flush_close_unref(control);
    }

    void stop() {
        if (daemon <= 0) return;
        ::kill(daemon, SIGTERM);
        if (!await([&] { return ::waitpid(daemon, nullptr, WNOHANG) == daemon; })) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
        daemon = -1;
    }

    std::string state() {
        char* value = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_get_property_string(control, service, objectPath, service, "state", &error, &value);
        sd_bus_error_free(&error);
        std::string result = value ? value : "";
        free(value);
        return result;
    }

    // Until firewalld says it runs; false when it ended or failed first.
    bool awaitRunning() {
        bool ended = false;
        bool up = await([&] {
            ended = ::waitpid(daemon, nullptr, WNOHANG) == daemon;
            const std::string now = ended ? "" : state();
            ended = ended || now == "FAILED";
            return ended || now == "RUNNING";
        });
        if (ended && daemon > 0 && ::waitpid(daemon, nullptr, WNOHANG) == daemon) daemon = -1;
        return up && !ended;
    }

    template <typename... Arguments>
    void call(const char* interface, const char* method, const char* types,
              Arguments... arguments) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(control, service, objectPath, interface, method, &error,
                                         nullptr, types, arguments...);
        if (r < 0) ADD_FAILURE() << method << ": " << (error.message ? error.message : "failed");
        sd_bus_error_free(&error);
    }
    // Runtime changes to the phones' zone, as firewall-cmd makes them.
    void add(const char* method, const char* what) {
        call(zoneInterface, method, "ssi", "phones", what, 0);
    }
    void addPorts() {
        call(zoneInterface, "addPort", "sssi", "phones", "47123", "tcp", 0);
        call(zoneInterface, "addPort", "sssi", "phones", "47123", "udp", 0);
    }

    FirewallState reading() {
        FirewallCheck::Tool tool{DUVELA_FIREWALL_TOOL};
        tool.timeoutNs = 60'000'000'000;
        tool.target = FirewallTarget{port, port, testing::privateNetwork().interface};
        return FirewallCheck::current("/opt/duvela", tool);
    }

    PhoneNetwork phone;
};

const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

TEST_F(RealFirewalld, TheReadingIsWhatGetsThrough) {
    Listeners listeners;
    ASSERT_TRUE(listeners.ok());
    const auto blocking = [](std::optional<bool> app) {
        return FirewallState{true, false, app, "phones"};
    };
    struct Setting {
        const char* name;
        std::map<std::string, std::string> files;  // the permanent configuration's, read at reload
        std::function<void()> change;              // made at runtime
        FirewallState reading;
        bool tcp;
        bool udp;
    };
    const std::vector<Setting> settings{
        {"nothing opened", {}, [] {}, blocking(true), false, false},
        {"the ports opened in the default zone, not the phones'",
         {},
         [&] {
             call(zoneInterface, "addPort", "sssi", "public", "47123", "tcp", 0);
             call(zoneInterface, "addPort", "sssi", "public", "47123", "udp", 0);
         },
         blocking(true),
         false,
         false},
        {"the ports opened in the phones' zone",
         {},
         [&] { addPorts(); },
         blocking(false),
         true,
         true},
        {"the zone opened by protocol",
         {},
         [&] {
             add("addProtocol", "tcp");
             add("addProtocol", "udp");
         },
         blocking(false),
         true,
         true},
        {"the zone opened for TCP only by protocol",
         {},
         [&] { add("addProtocol", "tcp"); },
         blocking(true),
         true,
         false},
        {"a service with both ports",
         {{"services/duvela-test.xml", xml +
                                           "<service><port protocol=\"tcp\" port=\"47123\"/>"
                                           "<port protocol=\"udp\" port=\"47123\"/></service>\n"}},
         [&] { add("addService", "duvela-test"); },
         blocking(false),
         true,
         true},
        {"a policy into the computer that accepts",
         {{"policies/in.xml", xml + "<policy target=\"ACCEPT\"><ingress-zone name=\"phones\"/>"
                                    "<egress-zone name=\"HOST\"/></policy>\n"}},
         [] {},
         blocking(false),
         true,
         true},
        {"a policy that refuses before the zone's open ports",
         {{"policies/in.xml", xml + "<policy target=\"REJECT\"><ingress-zone name=\"phones\"/>"
                                    "<egress-zone name=\"HOST\"/></policy>\n"}},
         [&] { addPorts(); },
         blocking(true),
         false,
         false},
        {"a rich rule refusing the phone's network beside open ports",
         {},
         [&] {
             addPorts();
             add("addRichRule", R"(rule family="ipv4" source address="10.47.123.0/24" reject)");
         },
         blocking(true),
         false,
         false},
        // The phone is 10.47.123.2, which the reading cannot know.
        {"a rich rule refusing part of the phone's network",
         {},
         [&] {
             addPorts();
             add("addRichRule", R"(rule family="ipv4" source address="10.47.123.128/25" reject)");
         },
         blocking(std::nullopt),
         true,
         true},
        {"rich rules accepting the ports",
         {},
         [&] {
             add("addRichRule", R"(rule family="ipv4" port port="47123" protocol="tcp" accept)");
             add("addRichRule", R"(rule family="ipv4" port port="47123" protocol="udp" accept)");
         },
         blocking(false),
         true,
         true},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        for (const auto* folder : {"policies", "services"}) fs::remove_all(config / folder);
        for (const auto& [file, text] : setting.files) write(config / file, text);
        // A reload drops every runtime change and reads the files again.
        call(service, "reload", "");
        ASSERT_TRUE(awaitRunning()) << testing::fileContents(temp.path() / "firewalld.log");
        setting.change();
        const FirewallState read = reading();
        const auto tcp = phone.in(tcpGetsThrough);
        const auto udp = phone.in(udpGetsThrough);
        ASSERT_TRUE(tcp && udp) << "the phone heard nothing back";
        EXPECT_EQ(read, setting.reading);
        EXPECT_EQ(*tcp, setting.tcp);
        EXPECT_EQ(*udp, setting.udp);
        // Whatever the table says, the reading never contradicts what happened.
        if (read.appBlocked == false) {
            EXPECT_TRUE(*tcp && *udp);
        }
        if (read.appBlocked == true) {
            EXPECT_FALSE(*tcp && *udp);
        }
    }

    // Stopped, firewalld leaves its rules: the phone is still refused, and the reading is not
    // "off".
    call(service, "reload", "");
    ASSERT_TRUE(awaitRunning());
    stop();
    const FirewallState read = reading();
    EXPECT_EQ(read, (FirewallState{std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(phone.in(tcpGetsThrough), false);
    EXPECT_EQ(phone.in(udpGetsThrough), false);
}

}  // namespace real_firewalld_tests
}  // namespace
}  // namespace duvela::platform
