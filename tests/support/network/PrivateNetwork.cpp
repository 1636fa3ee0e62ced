/*
 * Before main runs, moves the process into a network namespace of its own and builds there a
 * working loopback and a veth pair, one end of which carries a private IPv4 address. A constructor
 * function runs enter() once and stores the result in a single static record, which
 * privateNetwork() then hands out read-only. Flags and addresses are set with ioctls on a datagram
 * socket; the pair is made, and link changes are heard, over rtnetlink. Each setup step returns an
 * empty string for success or the problem as text, and the first problem ends the setup and stays
 * in the record.
 */
#include "tests/support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace duvela::testing {

namespace {

// A private range no test asks for by number; the peer end carries no address.
constexpr char ownAddress[] = "10.47.123.1";
constexpr char ownNetmask[] = "255.255.255.0";
// Both names take 10 bytes with their terminating null, within the 16 of IFNAMSIZ, so the strncpy
// calls below never shorten them.
constexpr char ownInterface[] = "duvela-t0";
constexpr char peerInterface[] = "duvela-t1";

// Built on first use, because enterAtStart() runs before ordinary globals are constructed: a
// global with a constructor of its own could be initialised afterwards and lose the stored result.
PrivateNetwork& slot() {
    static PrivateNetwork network;
    return network;
}

// Closes its descriptor on every way out of enter(). A negative one is kept as it is, for the
// caller to test with get().
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads errno, so call it directly after the call that failed.
std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// An rtnetlink request built in place: a header, a fixed body, then nested attributes.
class Request {
  public:
    Request(std::uint16_t type, std::uint16_t flags) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        // NLM_F_ACK makes the kernel answer a success too; without it send() would wait for a
        // reply that never comes.
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header.nlmsg_seq = 1;
        append(&header, sizeof header);
    }
    // Pads to the 4-byte netlink boundary and renews the total length in the header, so the
    // request can be sent after any append. The 10 bytes of an interface name take up 12.
    void append(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + size);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
        header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    }
    void attribute(std::uint16_t type, const void* data, std::size_t size) {
        const std::size_t at = open(type);
        append(data, size);
        close(at, size);
    }
    // Starts a nested attribute; `close` gives it its length once its content is in.
    std::size_t open(std::uint16_t type) {
        // An offset, not a pointer, since later appends may move the buffer.
        const std::size_t at = bytes_.size();
        rtattr attribute{};
        attribute.rta_type = type;
        append(&attribute, sizeof attribute);
        return at;
    }
    void close(std::size_t at, std::size_t unpadded = 0) {
        // A plain attribute states its length without padding: a 10-byte name gives 4 + 10 = 14,
        // though it fills 16 bytes. A nested one passes 0 and spans everything appended since its
        // open().
        const std::size_t length = unpadded ? RTA_LENGTH(unpadded) : bytes_.size() - at;
        const auto value = static_cast<std::uint16_t>(length);
        std::memcpy(bytes_.data() + at + offsetof(rtattr, rta_len), &value, sizeof value);
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    // The reference holds only until bytes_ grows again.
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    std::vector<std::uint8_t> bytes_;
};

// Sends the request and reads the kernel's acknowledgement.
std::string send(int fd, const Request& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto& bytes = request.bytes();
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(bytes.size()))
        return failed("sending to rtnetlink");
    alignas(nlmsghdr) std::uint8_t answer[8192];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return failed("reading rtnetlink's answer");
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // Acknowledgement and refusal both arrive as NLMSG_ERROR: 0 means done, a negative errno means
    // refused, so the sign is turned before failed() puts it into words.
    if (header->nlmsg_type != NLMSG_ERROR) return "rtnetlink answered something else";
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    if (error->error == 0) return "";
    errno = -error->error;
    return failed("rtnetlink refused");
}

std::string makeVethPair(int fd) {
    // With NLM_F_EXCL a name already in use is an error and the existing link is left alone.
    Request request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    request.append(&link, sizeof link);
    request.attribute(IFLA_IFNAME, ownInterface, sizeof ownInterface);
    const auto info = request.open(IFLA_LINKINFO);
    request.attribute(IFLA_INFO_KIND, "veth", 4);
    const auto data = request.open(IFLA_INFO_DATA);
    const auto peer = request.open(VETH_INFO_PEER);
    // The peer's description starts with a link header of its own, before its attributes.
    request.append(&link, sizeof link);
    request.attribute(IFLA_IFNAME, peerInterface, sizeof peerInterface);
    request.close(peer);
    request.close(data);
    request.close(info);
    return send(fd, request);
}

std::string bringUp(int fd, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The present flags are read first, so that raising the link keeps the others.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return failed(std::string("reading ") + name);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) return failed(std::string("raising ") + name);
    return "";
}

std::string setAddress(int fd, const char* name, const char* address, const char* netmask) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The address and the netmask share one union inside ifreq, so this pointer fills in both.
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    if (::ioctl(fd, SIOCSIFADDR, &request) != 0) return failed("setting the address");
    ::inet_pton(AF_INET, netmask, &in->sin_addr);
    if (::ioctl(fd, SIOCSIFNETMASK, &request) != 0) return failed("setting the netmask");
    return "";
}

bool running(int fd, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    return ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

// The kernel marks a new link running a moment after it is raised, and announces it; the
// program lists only running links. Only a guard against a hang bounds the wait.
std::string awaitRunning(int inet, int events, const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The state is read again before each wait. A change that comes between reading and polling is
    // already queued on `events`, so poll returns at once.
    while (!running(inet, name)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::string(name) + " never ran";
        pollfd pfd{events, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
            std::uint8_t drained[8192];
            // What the notices say is not used; they are emptied out so that the next poll sleeps
            // until a new one.
            while (::recv(events, drained, sizeof drained, MSG_DONTWAIT) > 0) {
            }
        }
    }
    return "";
}

PrivateNetwork enter() {
    PrivateNetwork network;
    // Opened before unshare, as afterwards this path names the new namespace. On success the
    // record keeps the descriptor open.
    const int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) {
        network.failure = failed("no network namespace of its own");
        if (machine >= 0) ::close(machine);
        return network;
    }
    network.entered = true;
    network.machineNetwork = machine;

    const Descriptor inet(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (inet.get() < 0) {
        network.failure = failed("no socket");
        return network;
    }
    // A new namespace starts with its loopback down.
    if (auto problem = bringUp(inet.get(), "lo"); !problem.empty()) {
        network.failure = problem;
        return network;
    }

    const Descriptor route(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    // A socket apart from `route`, so announcements never mix with the acknowledgements send()
    // reads, and bound before the pair exists, so none is missed.
    const Descriptor events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl links{};
    links.nl_family = AF_NETLINK;
    links.nl_groups = RTMGRP_LINK;
    if (route.get() < 0 || events.get() < 0 ||
        ::bind(events.get(), reinterpret_cast<sockaddr*>(&links), sizeof links) != 0) {
        network.failure = failed("no rtnetlink socket");
        return network;
    }
    // The order matters: a veth end runs only while both ends are up, so without the peer raised
    // the last step would wait out its minute.
    const std::function<std::string()> steps[] = {
        [&] { return makeVethPair(route.get()); },
        [&] { return bringUp(inet.get(), peerInterface); },
        [&] { return bringUp(inet.get(), ownInterface); },
        [&] { return setAddress(inet.get(), ownInterface, ownAddress, ownNetmask); },
        [&] { return awaitRunning(inet.get(), events.get(), ownInterface); },
    };
    for (const auto& step : steps) {
        if (auto problem = step(); !problem.empty()) {
            network.failure = "no private address: " + problem;
            return network;
        }
    }
    network.address = ownAddress;
    network.interface = ownInterface;
    network.peer = peerInterface;
    return network;
}

// Before main and before any other constructor of the program: no thread exists yet, and a
// thread keeps the namespace it had when it was made.
__attribute__((constructor(101))) void enterAtStart() {
    slot() = enter();
    // A failure does not stop the program; tests find it in the record.
    if (!slot().failure.empty())
        std::fprintf(stderr, "test network: %s%s\n", slot().failure.c_str(),
                     slot().entered ? "" : "; on the machine's network");
}

}  // namespace

const PrivateNetwork& privateNetwork() {
    return slot();
}

}  // namespace duvela::testing
