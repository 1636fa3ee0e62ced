// Datagrams per second through our DTLS send path (each 1200-byte datagram encrypted as one record,
// then sent in one batch from the UDP listener's unconnected socket) against raw sendmmsg of the
// same datagrams from an unconnected socket, both to a reader on 127.0.0.1.
//
// The comparison is made fair the way load on a shared machine demands: both sides run in this
// one process, interleaved, each repetition runs both once in random order, and the figure is the
// median of the per-repetition ratios. Both receivers are the same kind of socket drained by the
// same kind of thread that reads and discards (the DTLS side's handshake is done first by a
// client on that socket, which then only drains); both senders take freshly copied batches made
// outside the timed part.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/LinuxTLSEngine.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"

namespace {

using namespace duvela;
using namespace duvela::platform;

constexpr std::size_t datagramSize = 1200;
constexpr int repetitions = 31;
constexpr std::size_t datagramsPerRun = 16384;

const PreSharedKey benchKey{Bytes(32, 7), "bench"};

TLSOptions dtlsOptions() {
    return TLSOptions{{benchKey}, {0xCCAC, 0x00A8}, 0x0303, 0x0303};
}

// A UDP socket bound on 127.0.0.1 whose datagrams one thread reads in batches and throws away.
// Its buffer is as large as the system allows, so that the receiver keeps up and a faster sender
// is not flattered by datagrams the kernel drops for a full buffer.
class Sink {
  public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
        int buffer = 64 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    ~Sink() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    void drain() {
        timeval timeout{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        reader_ = std::thread([this] {
            constexpr std::size_t batch = 64;
            std::vector<std::uint8_t> buffer(batch * 2048);
            std::vector<iovec> vectors(batch);
            std::vector<mmsghdr> messages(batch);
            for (std::size_t i = 0; i < batch; ++i) {
                vectors[i] = {buffer.data() + i * 2048, 2048};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop_.load()) {
                ::recvmmsg(fd_, messages.data(), batch, MSG_WAITFORONE, nullptr);
            }
        });
    }
    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }

  private:
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Raw sendmmsg from an unconnected socket of the listener's kind (dual stack, so an IPv4 peer
// is addressed in its mapped form), every message addressed, as the listener sends.
class PlainSender {
  public:
    PlainSender() : fd_(::socket(AF_INET6, SOCK_DGRAM, 0)) {
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        to_.sin6_family = AF_INET6;
        to_.sin6_port = sink.address().sin_port;
        to_.sin6_addr.s6_addr[10] = 0xFF;
        to_.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(&to_.sin6_addr.s6_addr[12], &sink.address().sin_addr, 4);
    }
    ~PlainSender() { ::close(fd_); }

    void send(std::vector<Bytes> batch) {
        messages_.resize(batch.size());
        vectors_.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            vectors_[i] = {batch[i].data(), batch[i].size()};
            messages_[i] = {};
            messages_[i].msg_hdr.msg_name = &to_;
            messages_[i].msg_hdr.msg_namelen = sizeof to_;
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < batch.size()) {
            int result = ::sendmmsg(fd_, messages_.data() + sent,
                                    static_cast<unsigned>(batch.size() - sent), MSG_DONTWAIT);
            if (result > 0) {
                sent += static_cast<std::size_t>(result);
                continue;
            }
            if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) break;
            pollfd descriptor{fd_, POLLOUT, 0};
            ::poll(&descriptor, 1, 1);
        }
    }

    Sink sink;

  private:
    int fd_;
    sockaddr_in6 to_{};
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
};

// Our listener's flow to a DTLS client whose socket, once the handshake is done, only drains.
class DTLSSender {
  public:
    bool open() {
        NetParameters parameters;
        parameters.transport = Transport::udp;
        parameters.serviceClass = ServiceClass::interactiveVideo;
        parameters.tls = dtlsOptions();
        auto made = makeListener(parameters, 0);
        if (!made) return false;
        listener_ = *made;
        std::optional<std::uint16_t> port;
        listener_->setStateHandler([&](const ListenerStateChange& change) {
            std::lock_guard lock(mutex_);
            if (change.state == ListenerState::ready) port = listener_->port();
            changed_.notify_all();
        });
        listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            connection->setStateHandler([this](const ConnectionStateChange& change) {
                std::lock_guard lock(mutex_);
                if (change.state == ConnectionState::ready) serverReady_ = true;
                changed_.notify_all();
            });
            connection->start(queue_);
            std::lock_guard lock(mutex_);
            flow_ = std::move(connection);
        });
        listener_->start(queue_);
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return port.has_value(); }))
                return false;
        }
        if (!handshake(*port)) return false;
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return serverReady_; }))
            return false;
        sink.drain();
        return flow_->maximumDatagramSize() >= datagramSize;
    }

    void send(std::vector<Bytes> batch) { flow_->sendBatch(std::move(batch)); }

    ~DTLSSender() {
        if (flow_) flow_->cancel();
        if (listener_) listener_->cancel();
    }

    Sink sink;

  private:
    // The phone's side of the handshake, driven by hand on the sink's socket.
    bool handshake(std::uint16_t port) {
        auto context = linuxnet::TLSContext::make(dtlsOptions(), linuxnet::TLSRole::client, true);
        if (!context) return false;
        auto engine = linuxnet::TLSEngine::make(*context);
        if (!engine) return false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto flush = [&] {
            for (const Bytes& datagram : (*engine)->takeDatagrams()) {
                ::sendto(sink.fd(), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&server), sizeof server);
            }
        };
        std::vector<Bytes> records;
        (*engine)->advance(records);
        flush();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(*engine)->handshakeDone() && std::chrono::steady_clock::now() < deadline) {
            pollfd descriptor{sink.fd(), POLLIN, 0};
            if (::poll(&descriptor, 1, 50) == 1) {
                std::uint8_t buffer[2048];
                ssize_t count = ::recv(sink.fd(), buffer, sizeof buffer, 0);
                if (count > 0) {
                    (*engine)->feed(std::span(buffer, static_cast<std::size_t>(count)));
                }
                if ((*engine)->advance(records).error) return false;
            } else if ((*engine)->handleRetransmitTimeout()) {
                return false;
            }
            flush();
        }
        return (*engine)->handshakeDone();
    }

    std::shared_ptr<AsioSerialQueue> queue_ = AsioSerialQueue::create("bench.server");
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<Connection> flow_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool serverReady_ = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sends `datagramsPerRun` datagrams in batches taken from freshly copied vectors and answers the
// datagrams per second of the timed part.
template <class Sender>
double run(Sender& sender, const std::vector<Bytes>& batch) {
    std::size_t batches = datagramsPerRun / batch.size();
    std::vector<std::vector<Bytes>> copies(batches, batch);
    auto start = std::chrono::steady_clock::now();
    for (auto& copy : copies) sender.send(std::move(copy));
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(batches * batch.size()) / elapsed.count();
}

void BM_DTLSAgainstSendmmsg(benchmark::State& state) {
    const auto batchSize = static_cast<std::size_t>(state.range(0));
    PlainSender plain;
    plain.sink.drain();
    DTLSSender dtls;
    if (!dtls.open()) {
        state.SkipWithError("DTLS session on loopback did not open");
        return;
    }
    const std::vector<Bytes> batch(batchSize, Bytes(datagramSize, 0xAB));
    std::mt19937 random(std::random_device{}());
    std::vector<double> ratios;
    std::vector<double> plainRates;
    std::vector<double> dtlsRates;
    for (auto _ : state) {
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            double plainRate = 0;
            double dtlsRate = 0;
            if (random() % 2 == 0) {
                plainRate = run(plain, batch);
                dtlsRate = run(dtls, batch);
            } else {
                dtlsRate = run(dtls, batch);
                plainRate = run(plain, batch);
            }
            plainRates.push_back(plainRate);
            dtlsRates.push_back(dtlsRate);
            ratios.push_back(dtlsRate / plainRate);
        }
    }
    state.counters["dtls_per_s"] = median(dtlsRates);
    state.counters["sendmmsg_per_s"] = median(plainRates);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    std::printf(
        "batch %zu: DTLS %.0f datagrams/s, sendmmsg %.0f datagrams/s, median ratio %.2f "
        "(%d interleaved repetitions, %.2f to %.2f)\n",
        batchSize, median(dtlsRates), median(plainRates), median(ratios), repetitions,
        state.counters["ratio_min"].value, state.counters["ratio_max"].value);
}

BENCHMARK(BM_DTLSAgainstSendmmsg)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
