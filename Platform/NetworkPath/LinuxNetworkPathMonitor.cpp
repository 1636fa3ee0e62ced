/*
 * Watches the machine's interfaces, IPv4 addresses and default routes over rtnetlink and reports
 * each changed picture to one handler on the main queue. A background thread waits for kernel
 * change notices, which serve only as a signal: their content is discarded and read() asks for the
 * whole state again on a socket of its own. publish() drops a picture equal to the last one. The
 * destructor stops and joins the thread before it releases the handler, so the thread never sees
 * members go away.
 */
#include "Platform/NetworkPath/LinuxNetworkPathMonitor.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace duvela::platform {

namespace {

// Further changes that follow within this time are read in one go.
constexpr int settleMs = 100;
// Limits each wait for a datagram, not the whole dump: an answer in several parts gets a fresh two
// seconds for each part.
constexpr int replyTimeoutMs = 2000;
// A burst longer than this is read in several goes.
constexpr int maxBurstMessages = 256;

// Owns one rtnetlink socket; copying is deleted because two owners would close the same
// descriptor. `groups` is the multicast mask to listen to, and 0 suits a socket used only for
// requests. If opening or binding fails, fd() is -1, which callers must check.
class Socket {
  public:
    explicit Socket(unsigned groups) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = groups;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Every message of a dump request's answer; none when the answer does not come whole.
std::optional<std::vector<std::vector<char>>> dump(int fd, std::uint16_t type, std::uint8_t family,
                                                   std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The one-byte body is padded to the header's four-byte alignment, so the length is 20 rather
    // than 17.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = family;
    if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
        return std::nullopt;
    std::vector<std::vector<char>> messages;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, replyTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            // read() sends three dumps over one socket, numbered 1 to 3, so the sequence number
            // keeps a stray message of another request out of this answer.
            if (header->nlmsg_seq != sequence) continue;
            // A dump may span many datagrams, and only this marker proves it whole; every other
            // way out of the loop returns nullopt.
            if (header->nlmsg_type == NLMSG_DONE) return messages;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            const auto* bytes = reinterpret_cast<const char*>(header);
            // The message is copied because the next recv overwrites the buffer.
            messages.emplace_back(bytes, bytes + header->nlmsg_len);
        }
    }
}

// Indexes the attributes that follow a message's fixed body by type; the first wins if a type
// repeats. For an address message the body is 8 bytes after a 16-byte header, so attributes start
// at byte 24.
std::map<unsigned short, std::vector<char>> attributes(const std::vector<char>& message,
                                                       std::size_t bodySize) {
    std::map<unsigned short, std::vector<char>> found;
    const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
    const std::size_t offset = NLMSG_LENGTH(bodySize);
    // Without this check the unsigned subtraction below would wrap on a message shorter than its
    // body.
    if (header->nlmsg_len < offset) return found;
    auto length = static_cast<int>(header->nlmsg_len - NLMSG_ALIGN(offset));
    for (const auto* attribute =
             reinterpret_cast<const rtattr*>(message.data() + NLMSG_ALIGN(offset));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attribute));
        found.emplace(attribute->rta_type, std::vector<char>(data, data + RTA_PAYLOAD(attribute)));
    }
    return found;
}

// Returns a view into `message`, valid only while that vector lives, or null when the message is
// too short to hold the body.
template <typename Body>
const Body* bodyOf(const std::vector<char>& message) {
    if (message.size() < NLMSG_LENGTH(sizeof(Body))) return nullptr;
    return static_cast<const Body*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(message.data())));
}

}  // namespace

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(Queue& main, std::filesystem::path sysClassNet)
    : main_(main), sysClassNet_(std::move(sysClassNet)) {}

LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() {
    // The thread is joinable only if start() got both descriptors, so the write always has a valid
    // eventfd. That descriptor is closed after the join because listen() polls it until then.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFD_, &one, sizeof one);
        thread_.join();
    }
    if (stopFD_ >= 0) ::close(stopFD_);
    // Tasks still waiting on the main queue hold only weak references, so they find the handler
    // gone and do nothing.
    handler_.reset();
}

std::optional<NetworkPath> LinuxNetworkPathMonitor::read() const {
    Socket socket(0);
    if (socket.fd() < 0) return std::nullopt;
    const auto links = dump(socket.fd(), RTM_GETLINK, AF_UNSPEC, 1);
    const auto addresses = dump(socket.fd(), RTM_GETADDR, AF_INET, 2);
    const auto routes = dump(socket.fd(), RTM_GETROUTE, AF_UNSPEC, 3);
    // One failed dump voids the whole reading, so a half-filled path is never mistaken for a lost
    // network.
    if (!links || !addresses || !routes) return std::nullopt;

    NetworkPath path;
    std::map<int, std::string> usable;  // index → name
    for (const auto& message : *links) {
        const auto* link = bodyOf<ifinfomsg>(message);
        // Both flags are required: an interface that is enabled but has no carrier is up without
        // running, and is left out.
        if (link == nullptr || (link->ifi_flags & IFF_LOOPBACK) != 0 ||
            (link->ifi_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
            continue;
        const auto found = attributes(message, sizeof(ifinfomsg));
        const auto name = found.find(IFLA_IFNAME);
        if (name == found.end()) continue;
        NetworkInterface facts;
        // The attribute normally includes a terminating zero, which strnlen drops without reading
        // past the payload.
        facts.name =
            std::string(name->second.data(), strnlen(name->second.data(), name->second.size()));
        // A name is a single path component; anything else is not looked up.
        if (facts.name.empty() || facts.name.find('/') != std::string::npos || facts.name == "." ||
            facts.name == "..")
            continue;
        std::error_code error;
        const auto folder = sysClassNet_ / facts.name;
        facts.physical = std::filesystem::exists(folder / "device", error);
        // Wireless is tested first because Wi-Fi adapters usually report the Ethernet hardware
        // type too. A virtual Ethernet link has no "device" entry and so keeps the default kind.
        if (std::filesystem::exists(folder / "wireless", error))
            facts.kind = NetworkInterface::Kind::wifi;
        else if (facts.physical && link->ifi_type == ARPHRD_ETHER)
            facts.kind = NetworkInterface::Kind::wired;
        usable.emplace(link->ifi_index, facts.name);
        path.interfaces.push_back(std::move(facts));
    }
    // A fixed order keeps publish() from taking a different dump order for a change.
    std::sort(path.interfaces.begin(), path.interfaces.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });

    for (const auto& message : *addresses) {
        const auto* address = bodyOf<ifaddrmsg>(message);
        if (address == nullptr || address->ifa_family != AF_INET) continue;
        const auto interface = usable.find(static_cast<int>(address->ifa_index));
        // Addresses on interfaces rejected above, loopback included, are dropped here.
        if (interface == usable.end()) continue;
        const auto found = attributes(message, sizeof(ifaddrmsg));
        auto value = found.find(IFA_LOCAL);
        // On a point-to-point link IFA_ADDRESS is the far end's address, so IFA_LOCAL is preferred
        // and the other is only the fallback.
        if (value == found.end()) value = found.find(IFA_ADDRESS);
        if (value == found.end() || value->second.size() != 4) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, value->second.data(), text, sizeof text) == nullptr) continue;
        path.addresses.push_back({interface->second, text});
    }
    orderAddresses(path.addresses, path.interfaces);

    for (const auto& message : *routes) {
        const auto* route = bodyOf<rtmsg>(message);
        // A zero prefix length marks a default route; the type test leaves out unreachable and
        // blackhole defaults.
        if (route == nullptr || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
        const auto found = attributes(message, sizeof(rtmsg));
        // The header field has only 8 bits, so the 32-bit attribute overrides it when present.
        // IPv4 and IPv6 defaults both count: one of each makes gateways 2.
        std::uint32_t table = route->rtm_table;
        if (const auto t = found.find(RTA_TABLE); t != found.end() && t->second.size() == 4)
            std::memcpy(&table, t->second.data(), 4);
        if (table == RT_TABLE_MAIN) ++path.gateways;
    }
    return path;
}

void LinuxNetworkPathMonitor::start(Handler onPath) {
    // Later calls are ignored, so the first handler stays for the monitor's lifetime.
    if (handler_) return;
    handler_ = std::make_shared<Handler>(std::move(onPath));
    auto events = std::make_shared<Socket>(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                                           RTMGRP_IPV6_ROUTE);
    stopFD_ = ::eventfd(0, EFD_CLOEXEC);
    if (events->fd() < 0 || stopFD_ < 0) return;
    // The lambda's copy of the pointer keeps the notification socket open until listen() returns.
    thread_ = std::thread([this, events] { listen(events->fd()); });
}

void LinuxNetworkPathMonitor::publish(const NetworkPath& path) {
    // Only the listening thread touches last_, so it needs no lock.
    if (last_ == path) return;
    last_ = path;
    main_.post([handler = std::weak_ptr<Handler>(handler_), path] {
        if (const auto alive = handler.lock(); alive && *alive) (*alive)(path);
    });
}

void LinuxNetworkPathMonitor::listen(int events) {
    // Joining the groups first and reading second: a change between the two is still heard.
    if (const auto path = read()) publish(*path);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd fds[2] = {{events, POLLIN, 0}, {stopFD_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked before any pending changes, so a busy network cannot delay it past the
        // current round.
        if (fds[1].revents != 0) return;
        // Drain the burst; an overrun (ENOBUFS) only means the state must be read again anyway.
        for (int message = 0; message < maxBurstMessages; ++message) {
            pollfd more{events, POLLIN, 0};
            if (::poll(&more, 1, settleMs) <= 0) break;
            if (::recv(events, buffer.data(), buffer.size(), MSG_DONTWAIT) < 0 &&
                errno != ENOBUFS && errno != EINTR && errno != EAGAIN)
                break;
        }
        if (const auto path = read()) publish(*path);
    }
}

}  // namespace duvela::platform
