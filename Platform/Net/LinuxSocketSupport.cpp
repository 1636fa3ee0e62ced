/*
 * Converts between endpoints and kernel socket addresses, finds interface names and sends batches
 * of datagrams. Mapped IPv4 addresses become plain IPv4 text, so a peer reads the same through a
 * dual-stack socket as through an IPv4 one. Sends use `sendmmsg` without blocking and meet a full
 * buffer with short, bounded waits. The segmented path groups datagrams into runs for the kernel
 * to cut, and falls back to one message per datagram when that is refused.
 */
#include "Platform/Net/LinuxSocketSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace duvela::platform::linuxnet {

namespace {

bool isMapped(const in6_addr& address) {
    return IN6_IS_ADDR_V4MAPPED(&address);
}

}  // namespace

std::string SocketAddress::key() const {
    Endpoint endpoint = endpointFromAddress(*this);
    return fmt::format("{}|{}", endpoint.host, endpoint.port);
}

Endpoint endpointFromAddress(const SocketAddress& address, std::string interfaceName) {
    Endpoint endpoint;
    endpoint.interfaceName = std::move(interfaceName);
    // Stays empty for a family other than IPv4 or IPv6, which makes the host an empty string.
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        endpoint.port = ntohs(in->sin_port);
    } else if (address.storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        if (isMapped(in6->sin6_addr)) {
            // The last four of the sixteen bytes hold the IPv4 address, already in network order.
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            // An interface name given by the caller wins over the address's scope id.
            if (endpoint.interfaceName.empty() && in6->sin6_scope_id != 0) {
                endpoint.interfaceName = interfaceForIndex(in6->sin6_scope_id);
            }
        }
        endpoint.port = ntohs(in6->sin6_port);
    }
    endpoint.host = text;
    return endpoint;
}

// Parses numeric hosts only: a name such as localhost fits neither family and yields nothing, as
// no lookup is done here.
std::optional<SocketAddress> addressFromEndpoint(const Endpoint& endpoint) {
    SocketAddress address;
    std::string host = endpoint.host;
    std::string zone;
    if (auto percent = host.find('%'); percent != std::string::npos) {
        zone = host.substr(percent + 1);
        host.resize(percent);
    }
    // A zone written in the host wins: with the suffix `%eth1` and the interface `eth0`, `zone` is
    // `eth1`.
    if (zone.empty()) zone = endpoint.interfaceName;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint.port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint.port);
        // Link-local addresses repeat from link to link, so the kernel needs an interface index to
        // choose one. `if_nametoindex` gives 0 for an unknown name, which leaves the scope unset.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && !zone.empty()) {
            in6->sin6_scope_id = if_nametoindex(zone.c_str());
        }
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// An IPv6 socket needs an IPv4 peer in mapped form. Other pairings come back unchanged, including
// an IPv6 address for an IPv4 socket.
SocketAddress mappedForFamily(const SocketAddress& address, int family) {
    if (family != AF_INET6 || address.storage.ss_family != AF_INET) return address;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
    SocketAddress mapped;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
    in6->sin6_family = AF_INET6;
    // Both ports are in network order, so no swap is needed.
    in6->sin6_port = in->sin_port;
    // The mapped prefix is ten zero bytes and two of 0xFF; the zeros rely on a new SocketAddress
    // starting cleared.
    in6->sin6_addr.s6_addr[10] = 0xFF;
    in6->sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
    mapped.length = sizeof(sockaddr_in6);
    return mapped;
}

std::string interfaceForIndex(unsigned index) {
    char name[IF_NAMESIZE] = {0};
    if (index == 0 || if_indextoname(index, name) == nullptr) return {};
    return name;
}

// Compares host text, so the port plays no part and a mapped local address finds the interface
// that lists it as plain IPv4. Empty when the list cannot be read or nothing matches.
std::string interfaceForLocalAddress(const SocketAddress& local) {
    Endpoint wanted = endpointFromAddress(local);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        SocketAddress candidate;
        std::memcpy(&candidate.storage, entry->ifa_addr,
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        candidate.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (endpointFromAddress(candidate).host == wanted.host) {
            found = entry->ifa_name;
            // Leaves the loop instead of returning, so the list is still freed; `found` has its
            // own copy of the name.
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

namespace {

// The socket buffer is full: gives the stack up to a millisecond to drain it, a bounded stall
// instead of silently losing a frame's tail. False for any other error, or once the waits ran out.
bool waitedForRoom(int fd, int code, int& waits) {
    // `waits` belongs to the caller's loop, so 50 polls of at most 1 ms stall that loop for about
    // 50 ms in all, however many datagrams it sends.
    constexpr int maxWaits = 50;
    if ((code != EAGAIN && code != EWOULDBLOCK && code != ENOBUFS) || waits >= maxWaits)
        return false;
    ++waits;
    pollfd descriptor{fd, POLLOUT, 0};
    ::poll(&descriptor, 1, 1);
    // The poll's outcome does not matter: the caller retries, and a buffer still full comes back
    // here until the waits are spent.
    return true;
}

// Sends `count` datagrams, the i-th given by `datagram(i)` as a pointer and a length.
template <class Datagram>
std::size_t sendEach(int fd, const SocketAddress* peer, std::size_t count, Datagram datagram,
                     int* lastErrno) {
    constexpr std::size_t chunk = 64;
    std::size_t sent = 0;
    int waits = 0;
    mmsghdr messages[chunk];
    iovec vectors[chunk];
    while (sent < count) {
        // Batches keep the arrays on the stack small: 150 datagrams go as 64, 64 and 22 when the
        // kernel takes each batch whole.
        std::size_t now = std::min(chunk, count - sent);
        for (std::size_t i = 0; i < now; ++i) {
            auto [base, length] = datagram(sent + i);
            vectors[i].iov_base = const_cast<std::uint8_t*>(base);
            vectors[i].iov_len = length;
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            // A null peer is for a connected socket, which already knows its destination.
            if (peer != nullptr) {
                messages[i].msg_hdr.msg_name =
                    const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&peer->storage));
                messages[i].msg_hdr.msg_namelen = peer->length;
            }
        }
        int result = ::sendmmsg(fd, messages, static_cast<unsigned>(now), MSG_DONTWAIT);
        if (result > 0) {
            // The kernel may take only part of a batch, and reports an error only when the first
            // message fails. The next round therefore starts at the first unsent datagram, and on
            // an error `sent` is the index of the one that failed.
            sent += static_cast<std::size_t>(result);
            continue;
        }
        // `errno` has a meaning only after a negative result; zero is handled as a full buffer.
        int code = result < 0 ? errno : EAGAIN;
        if (code == EINTR || waitedForRoom(fd, code, waits)) continue;
        // Recorded even when the loop goes on: a skipped datagram is counted in `sent`, so a full
        // count alone does not prove that each one went out.
        if (lastErrno != nullptr) *lastErrno = code;
        if (code == ECONNREFUSED || code == EMSGSIZE) {
            // One refused or oversized datagram must not hold back the ones after it.
            ++sent;
            continue;
        }
        break;
    }
    return sent;
}

}  // namespace

std::size_t sendDatagrams(int fd, const SocketAddress* peer, std::span<const Bytes> datagrams,
                          int* lastErrno) {
    return sendEach(
        fd, peer, datagrams.size(),
        [&](std::size_t i) { return std::pair(datagrams[i].data(), datagrams[i].size()); },
        lastErrno);
}

std::size_t sendPackedDatagrams(int fd, const SocketAddress* peer, const std::uint8_t* data,
                                std::span<const std::size_t> ends, int* lastErrno) {
    return sendEach(
        fd, peer, ends.size(),
        [&](std::size_t i) {
            // `ends` holds running end offsets: with ends 100 and 250, datagram 1 begins at 100
            // and is 150 bytes long.
            std::size_t begin = i == 0 ? 0 : ends[i - 1];
            return std::pair(data + begin, ends[i] - begin);
        },
        lastErrno);
}

// Groups neighbouring datagrams that one message can carry. Sizes 1200, 1200, 600 and 1200 have
// the ends 1200, 2400, 3000 and 4200; limits permitting, they give a run of three with 3000 bytes,
// closed by the 600, and then a run of one.
std::vector<SegmentRun> segmentRuns(std::span<const std::size_t> ends) {
    std::vector<SegmentRun> runs;
    std::size_t i = 0;
    while (i < ends.size()) {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        const std::size_t size = ends[i] - begin;
        // The first datagram sets the run's size and is taken without a limit check, so even one
        // above the byte limit gets a run and none is left out.
        SegmentRun run{i, 1, size, size};
        std::size_t next = i + 1;
        while (next < ends.size() && run.count < maxSegmentsPerSend) {
            const std::size_t length = ends[next] - ends[next - 1];
            if (length > size || run.bytes + length > maxSegmentedBytes) break;
            run.bytes += length;
            ++run.count;
            ++next;
            // A shorter datagram can only close a run: the kernel cuts every piece but the last
            // at the run's size.
            if (length < size) break;
        }
        runs.push_back(run);
        i = next;
    }
    return runs;
}

std::size_t sendPackedSegmented(int fd, const SocketAddress* peer, const std::uint8_t* data,
                                std::span<const std::size_t> ends, std::atomic<bool>& segmentation,
                                int* lastErrno) {
    // Relaxed order is enough because the flag guards no other data; a thread that reads an old
    // value just tries segmentation once more.
    if (!segmentation.load(std::memory_order_relaxed)) {
        return sendPackedDatagrams(fd, peer, data, ends, lastErrno);
    }
    const std::vector<SegmentRun> runs = segmentRuns(ends);
    constexpr std::size_t chunk = 64;
    mmsghdr messages[chunk];
    iovec vectors[chunk];
    // One buffer per message, since the kernel reads them all during a single `sendmmsg`.
    alignas(cmsghdr) char controls[chunk][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t sent = 0;
    std::size_t run = 0;
    int waits = 0;
    // Sends one run a datagram at a time: after a refusal of the offload, or when the run
    // itself failed, so that one bad datagram holds back no other.
    auto sendRunAlone = [&](const SegmentRun& one) {
        sent += sendEach(
            fd, peer, one.count,
            [&](std::size_t i) {
                const std::size_t at = one.first + i;
                const std::size_t begin = at == 0 ? 0 : ends[at - 1];
                return std::pair(data + begin, ends[at] - begin);
            },
            lastErrno);
        ++run;
    };
    while (run < runs.size()) {
        const std::size_t now = std::min(chunk, runs.size() - run);
        for (std::size_t k = 0; k < now; ++k) {
            const SegmentRun& one = runs[run + k];
            const std::size_t begin = one.first == 0 ? 0 : ends[one.first - 1];
            // A run's datagrams lie back to back in `data`, so one vector covers them all.
            vectors[k].iov_base = const_cast<std::uint8_t*>(data + begin);
            vectors[k].iov_len = one.bytes;
            messages[k] = {};
            msghdr& header = messages[k].msg_hdr;
            header.msg_iov = &vectors[k];
            header.msg_iovlen = 1;
            if (peer != nullptr) {
                header.msg_name =
                    const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&peer->storage));
                header.msg_namelen = peer->length;
            }
            // A run of one needs no cutting, so it goes out as an ordinary message without a
            // segment size.
            if (one.count > 1) {
                header.msg_control = controls[k];
                header.msg_controllen = sizeof controls[k];
                cmsghdr* control = CMSG_FIRSTHDR(&header);
                control->cmsg_level = SOL_UDP;
                control->cmsg_type = UDP_SEGMENT;
                control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(one.segmentSize);
                std::memcpy(CMSG_DATA(control), &size, sizeof size);
            }
        }
        const int result = ::sendmmsg(fd, messages, static_cast<unsigned>(now), MSG_DONTWAIT);
        if (result > 0) {
            // `sendmmsg` counts messages, which are runs here, while `sent` counts datagrams: runs
            // of 3 and 1 add 4 to `sent` and 2 to `run`.
            for (int k = 0; k < result; ++k) sent += runs[run + static_cast<std::size_t>(k)].count;
            run += static_cast<std::size_t>(result);
            continue;
        }
        const int code = result < 0 ? errno : EAGAIN;
        if (code == EINTR || waitedForRoom(fd, code, waits)) continue;
        // The waits are used up, so the remaining runs stay unsent; sending them singly would meet
        // the same full buffer.
        if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) {
            if (lastErrno != nullptr) *lastErrno = code;
            break;
        }
        // Only a run with a segment size can fail over the cutting. The same codes on a single
        // datagram concern that datagram alone and must not turn segmentation off for the socket.
        if (runs[run].count > 1 && (code == EIO || code == EINVAL || code == EMSGSIZE ||
                                    code == ENOPROTOOPT || code == EOPNOTSUPP)) {
            // The kernel or the way out cannot cut datagrams (no checksum offload, a link MTU
            // below the run's datagrams, an old kernel): this socket sends one datagram per
            // message from now on, as it did before.
            segmentation.store(false, std::memory_order_relaxed);
            while (run < runs.size()) sendRunAlone(runs[run]);
            break;
        }
        // The failed message is the first of the batch, hence `runs[run]`. Sending it singly lets
        // `sendEach` skip a refused or oversized datagram, while later runs are still segmented.
        sendRunAlone(runs[run]);
    }
    return sent;
}

// Reads the flags first so that the others survive; if that fails, the descriptor is left as it
// was.
void closeOnExec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

NetError posixError(int code) {
    return NetError{NetError::Kind::posix, code, std::strerror(code)};
}

SocketAddress localAddress(int fd) {
    SocketAddress local;
    // `getsockname` takes the length as the room available and writes back the size of the
    // address, so it must start at the full storage size.
    local.length = sizeof local.storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
    return local;
}

}  // namespace duvela::platform::linuxnet
