// Datagrams per second through our DTLS send path (encrypt each 1200-byte datagram as one record,
// then sendmmsg) against a plain UDP sendmmsg loop, both on loopback with a reader at the other
// end. Prints the ratio of the two at the end of the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"

namespace {

using namespace duvela;
using namespace duvela::platform;

constexpr std::size_t datagramSize = 1200;

// A bound UDP socket on 127.0.0.1 whose datagrams a thread reads and throws away.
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
        port_ = ntohs(address.sin_port);
        timeval timeout{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        reader_ = std::thread([this] {
            std::vector<std::uint8_t> buffer(2048);
            while (!stop_.load()) ::recv(fd_, buffer.data(), buffer.size(), 0);
        });
    }
    ~Sink() {
        stop_.store(true);
        reader_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

void BM_PlainSendmmsg(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    Sink sink;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sink.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<Bytes> datagrams(batch, Bytes(datagramSize, 0xAB));
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> vectors(batch);
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i) {
            vectors[i] = {datagrams[i].data(), datagrams[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < batch) {
            int result = ::sendmmsg(fd, messages.data() + sent, batch - sent, 0);
            if (result <= 0) break;
            sent += static_cast<std::size_t>(result);
        }
        benchmark::DoNotOptimize(sent);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}

// One DTLS session on loopback: our listener's flow sends, our dialing flow reads.
struct DTLSPair {
    std::shared_ptr<AsioSerialQueue> serverQueue = AsioSerialQueue::create("bench.server");
    std::shared_ptr<AsioSerialQueue> clientQueue = AsioSerialQueue::create("bench.client");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> flow;
    std::shared_ptr<Connection> client;
    std::mutex mutex;
    std::condition_variable changed;
    bool serverReady = false, clientReady = false;

    bool open() {
        NetParameters parameters;
        parameters.transport = Transport::udp;
        parameters.serviceClass = ServiceClass::interactiveVideo;
        parameters.tls = TLSOptions{{{Bytes(32, 7), "bench"}}, {0xCCAC, 0x00A8}, 0x0303, 0x0303};
        auto made = makeListener(parameters, 0);
        if (!made) return false;
        listener = *made;
        std::optional<std::uint16_t> port;
        listener->setStateHandler([&](const ListenerStateChange& change) {
            std::lock_guard lock(mutex);
            if (change.state == ListenerState::ready) port = listener->port();
            changed.notify_all();
        });
        listener->setNewConnectionHandler([&](std::shared_ptr<Connection> connection) {
            flow = connection;
            flow->setStateHandler([&](const ConnectionStateChange& change) {
                std::lock_guard lock(mutex);
                if (change.state == ConnectionState::ready) serverReady = true;
                changed.notify_all();
            });
            flow->start(serverQueue);
        });
        listener->start(serverQueue);
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return port.has_value(); })) {
            return false;
        }
        lock.unlock();
        auto dialed = makeConnection(parameters, Endpoint{"127.0.0.1", *port, {}});
        if (!dialed) return false;
        client = *dialed;
        client->setStateHandler([&](const ConnectionStateChange& change) {
            std::lock_guard lock(mutex);
            if (change.state == ConnectionState::ready) clientReady = true;
            changed.notify_all();
        });
        client->start(clientQueue);
        drain();
        lock.lock();
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return serverReady && clientReady; });
    }

    // The phone's side reads and decrypts everything, as a phone would.
    void drain() {
        std::weak_ptr<Connection> weak = client;
        client->receive(1, 65536,
                        [this, weak](std::optional<Bytes>, bool, std::optional<NetError> error) {
                            if (!error && weak.lock()) drain();
                        });
    }

    ~DTLSPair() {
        if (client) client->cancel();
        if (listener) listener->cancel();
    }
};

void BM_DTLSSendBatch(benchmark::State& state) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    DTLSPair pair;
    if (!pair.open()) {
        state.SkipWithError("DTLS session on loopback did not open");
        return;
    }
    state.SetLabel(pair.flow->maximumDatagramSize() >= datagramSize ? "0xCCAC" : "too small");
    std::vector<Bytes> datagrams(batch, Bytes(datagramSize, 0xAB));
    for (auto _ : state) pair.flow->sendBatch(datagrams);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}

BENCHMARK(BM_PlainSendmmsg)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_DTLSSendBatch)->Arg(16)->Arg(64)->UseRealTime();

// Collects items per second so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* batch : {"16", "64"}) {
        std::string suffix = std::string("/") + batch + "/real_time";
        auto plain = reporter.rates.find("BM_PlainSendmmsg" + suffix);
        auto dtls = reporter.rates.find("BM_DTLSSendBatch" + suffix);
        if (plain == reporter.rates.end() || dtls == reporter.rates.end() || plain->second <= 0) {
            continue;
        }
        std::printf(
            "batch %s: DTLS %.0f datagrams/s, plain sendmmsg %.0f datagrams/s, ratio %.2f\n", batch,
            dtls->second, plain->second, dtls->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
