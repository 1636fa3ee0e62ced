// Socket helpers of the Linux network backend: address conversion, interface names and the
// batched datagram send. Only Platform/Net uses them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "Platform/Net/NetTypes.h"

namespace duvela::platform::linuxnet {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // "host|port": the key of a peer flow.
    std::string key() const;
};

// IPv4-mapped IPv6 addresses become dotted IPv4 so peers read the same on any socket family.
Endpoint endpointFromAddress(const SocketAddress& address, std::string interfaceName = {});
std::optional<SocketAddress> addressFromEndpoint(const Endpoint& endpoint);
// The IPv4 form of an address as a dual-stack IPv6 socket needs it (::ffff:a.b.c.d).
SocketAddress mappedForFamily(const SocketAddress& address, int family);
// The interface that owns a local address, "" when none does (or for wildcard addresses).
std::string interfaceForLocalAddress(const SocketAddress& local);
std::string interfaceForIndex(unsigned index);
// The local address a socket is bound to (all zero when it has none).
SocketAddress localAddress(int fd);

// Sends every datagram to `peer` (or to the connected peer when `peer` is null) with as few
// system calls as possible. A full socket buffer is waited out briefly; returns how many went.
std::size_t sendDatagrams(int fd, const SocketAddress* peer, std::span<const Bytes> datagrams,
                          int* lastErrno);
// The same for datagrams that lie back to back in one buffer, each ending at its `ends` entry.
std::size_t sendPackedDatagrams(int fd, const SocketAddress* peer, const std::uint8_t* data,
                                std::span<const std::size_t> ends, int* lastErrno);

// Runs of datagrams that the kernel may cut from one buffer (UDP segmentation offload): every
// datagram of a run has the run's size except the last, which may be shorter.
struct SegmentRun {
    std::size_t first = 0;        // index of the run's first datagram
    std::size_t count = 0;        // datagrams in the run
    std::size_t segmentSize = 0;  // the size of each but the last
    std::size_t bytes = 0;        // the run's bytes in all
};
inline constexpr std::size_t maxSegmentsPerSend = 64;
inline constexpr std::size_t maxSegmentedBytes = 65000;
std::vector<SegmentRun> segmentRuns(std::span<const std::size_t> ends);

// sendPackedDatagrams with each run of equal-sized datagrams handed to the kernel as one message,
// so a frame's datagrams walk the network stack once instead of once each. The datagrams that
// leave are the same, in the same order. Where the kernel refuses the offload, `segmentation`
// turns false and this socket sends a datagram per message from then on.
std::size_t sendPackedSegmented(int fd, const SocketAddress* peer, const std::uint8_t* data,
                                std::span<const std::size_t> ends, std::atomic<bool>& segmentation,
                                int* lastErrno);

NetError posixError(int code);

// Keeps a socket out of every program this process starts: Asio opens and accepts without
// close-on-exec, and a child holding a phone's socket or a listening port outlives our use of it.
void closeOnExec(int fd);

}  // namespace duvela::platform::linuxnet
