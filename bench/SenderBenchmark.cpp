// The sender pipeline's cost per frame beyond encoding, and its send path's datagram rate.
//
// (1) At 1920 x 1080 and 2732 x 2048, for H.264 and HEVC: the encode time per frame of our
//     encoder, against what the pipeline adds per frame: the intake of a captured frame (choice
//     of encoder, bookkeeping, hand-over to the session) and the send of the encoded frame
//     (numbering, payload, fragmenting, history, tail timer, DTLS sealing and the batch send on a
//     loopback DTLS flow, done here on the calling thread). The two are measured in interleaved
//     runs in a random order; the median of the per-repetition fractions is reported.
// (2) Datagrams per second through the pipeline's send path (encoded frames handed to the
//     pipeline, each batch handed on to a send queue that seals it with DTLS and sends it to
//     loopback, as the stream server does), against a raw sendmmsg loop of the same datagrams on a
//     plain UDP socket, and against the DTLS batch send alone; interleaved runs, median ratios.
//
// The machine's load is printed before and after, since the machine may be shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "DuvelaProtocol/Fragmenter.h"
#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "bench/VideoBenchSupport.h"

namespace {

using namespace duvela;
using namespace duvela::platform;
using namespace duvela::bench;

constexpr int distinctFrames = 24;
constexpr int repetitions = 5;
// A datagram-rate run lasts some 50 ms, and a loopback receiver woken or not swings one run by a
// third: the rates take many short runs, interleaved, and keep the median.
constexpr int rateRepetitions = 25;

double msSince(std::uint64_t t0) {
    return static_cast<double>(elapsedNs(HostClock::nowNs(), t0)) / 1e6;
}

// The encoder benchmark's desktop-like content, with the moving window left untinted.
PixelBufferRef senderFrame(int w, int h, int n) {
    return desktopFrame(w, h, n, false);
}

// A UDP socket on 127.0.0.1 whose datagrams a thread reads and throws away.
class PlainReceiver {
  public:
    PlainReceiver() {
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
    ~PlainReceiver() {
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

// One DTLS session on loopback: our listener's flow sends, our dialing flow reads and decrypts
// everything, as a phone would.
struct DTLSLoopback {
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
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return port.has_value(); }))
            return false;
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
    void drain() {
        std::weak_ptr<Connection> weak = client;
        client->receive(1, 65536,
                        [this, weak](std::optional<Bytes>, bool, std::optional<NetError> error) {
                            if (!error && weak.lock()) drain();
                        });
    }
    ~DTLSLoopback() {
        if (client) client->cancel();
        if (listener) listener->cancel();
    }
};

// What the stream server's send queue does with a batch, on the calling thread: seal each
// datagram as one DTLS record and hand them to the kernel together.
class DTLSSink final : public FrameSink {
  public:
    explicit DTLSSink(std::shared_ptr<Connection> flow) : flow_(std::move(flow)) {}
    bool hasReceiver() const override { return true; }
    void sendDatagrams(DatagramBatch batch) override {
        sent_ += batch.datagrams->size();
        flow_->sendBatchFrom(*batch.datagrams);
    }
    std::size_t sent() const { return sent_.load(); }

  private:
    std::shared_ptr<Connection> flow_;
    std::atomic<std::size_t> sent_{0};
};

// The same through a send queue of its own, as the stream server hands each batch to its send
// queue ("duvela.server.send") and sends it there.
class QueuedDTLSSink final : public FrameSink {
  public:
    explicit QueuedDTLSSink(std::shared_ptr<Connection> flow) : flow_(std::move(flow)) {}
    bool hasReceiver() const override { return true; }
    void sendDatagrams(DatagramBatch batch) override {
        queue_->post([this, datagrams = std::move(batch.datagrams)] {
            sent_ += datagrams->size();
            flow_->sendBatchFrom(*datagrams);
        });
    }
    // Returns once every batch handed over so far has been sent.
    void drain() {
        std::promise<void> done;
        auto future = done.get_future();
        queue_->post([&] { done.set_value(); });
        future.wait();
    }
    std::size_t sent() const { return sent_.load(); }

  private:
    std::shared_ptr<Connection> flow_;
    std::shared_ptr<AsioSerialQueue> queue_ = AsioSerialQueue::create("duvela.server.send");
    std::atomic<std::size_t> sent_{0};
};

struct Queues {
    std::shared_ptr<AsioSerialQueue> work = AsioSerialQueue::create("duvela.sender.work");
    std::shared_ptr<AsioSerialQueue> extras = AsioSerialQueue::create("duvela.sender.extras");
    std::shared_ptr<AsioSerialQueue> release = AsioSerialQueue::create("utility");
};

std::shared_ptr<VideoEncoder> makeEncoder(VideoCodec codec, int w, int h, std::int64_t bitRate) {
    EncoderConfig config(codec, w, h, fps, bitRate);
    config.requireHardware = false;
    auto made = VideoEncoder::make(config, RunLogger::disabled("bench"), false, false);
    if (!made) {
        std::fprintf(stderr, "encoder: %s\n", made.error().description().c_str());
        std::exit(1);
    }
    return *made;
}

std::shared_ptr<SenderPipeline> makePipeline(std::shared_ptr<VideoEncoder> encoder,
                                             std::shared_ptr<FrameSink> sink, Queues& q) {
    SenderPipeline::Dependencies d;
    d.server = std::move(sink);
    d.logger = RunLogger::disabled("bench");
    d.sessionIDProvider = [] { return std::uint32_t{1}; };
    d.workQueue = q.work;
    d.extrasQueue = q.extras;
    d.releaseQueue = q.release;
    return SenderPipeline::make(std::move(encoder), d);
}

// Encodes the frames one at a time; the encoded frames and the milliseconds each took.
struct EncodeRun {
    std::vector<EncodedFrame> frames;
    std::vector<double> ms;
};
EncodeRun encodeAll(VideoCodec codec, int w, int h, std::int64_t bitRate,
                    const std::vector<PixelBufferRef>& pictures) {
    bench::OneFrameAtATime feeder(makeEncoder(codec, w, h, bitRate), true);
    EncodeRun run;
    for (int i = 0; i < static_cast<int>(pictures.size()); ++i) {
        feeder.encode(pictures[static_cast<std::size_t>(i)], i, i == 0);
        if (i >= 2) run.ms.push_back(msSince(feeder.submittedNs()));
    }
    run.frames = feeder.takeFrames();
    return run;
}

// The pipeline's intake of captured frames into a real encoder, one at a time: the time the
// intake call takes (the encode itself runs on the session's thread).
std::vector<double> intakeAll(VideoCodec codec, int w, int h, std::int64_t bitRate,
                              const std::vector<PixelBufferRef>& pictures, DTLSLoopback& dtls) {
    Queues queues;
    auto sink = std::make_shared<DTLSSink>(dtls.flow);
    auto pipeline = makePipeline(makeEncoder(codec, w, h, bitRate), sink, queues);
    std::vector<double> ms;
    for (int i = 0; i < static_cast<int>(pictures.size()); ++i) {
        const std::size_t before = sink->sent();
        const std::uint64_t t0 = HostClock::nowNs();
        pipeline->intake(pictures[static_cast<std::size_t>(i)],
                         MediaTime{i * 1'000'000LL / fps, 1'000'000, 1, 0}, t0, t0);
        if (i >= 2) ms.push_back(msSince(t0));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sink->sent() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pipeline->retire();
    return ms;
}

// The send of already-encoded frames: what happens on an encoder's output thread per frame.
std::vector<double> sendAll(VideoCodec codec, int w, int h, std::int64_t bitRate,
                            const std::vector<EncodedFrame>& frames, DTLSLoopback& dtls) {
    Queues queues;
    auto pipeline = makePipeline(makeEncoder(codec, w, h, bitRate),
                                 std::make_shared<DTLSSink>(dtls.flow), queues);
    std::vector<double> ms;
    for (const auto& frame : frames) {
        EncodedFrame copy = frame;  // the encoder hands its frame over; the copy is not timed
        const std::uint64_t t0 = HostClock::nowNs();
        pipeline->handleEncoded(std::move(copy), 0);
        ms.push_back(msSince(t0));
    }
    return ms;
}

void costBeyondEncoding(DTLSLoopback& dtls, std::mt19937& random) {
    std::printf("\n(1) pipeline cost per frame beyond encoding (DTLS to loopback)\n");
    std::printf("%-5s %-10s %10s %10s %10s %10s\n", "codec", "size", "encode ms", "intake ms",
                "send ms", "fraction");
    const std::pair<int, int> sizes[] = {{1920, 1080}, {2732, 2048}};
    for (auto [w, h] : sizes) {
        std::vector<PixelBufferRef> pictures;
        for (int i = 0; i < distinctFrames; ++i) pictures.push_back(senderFrame(w, h, i));
        const std::int64_t bitRate = SenderPipeline::scaledBitRate(8'000'000, w, h);
        for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
            // The frames the send runs hand over: a key frame, then delta frames.
            const auto encoded = encodeAll(codec, w, h, bitRate, pictures).frames;
            std::vector<int> order;
            for (int r = 0; r < repetitions; ++r) order.insert(order.end(), {0, 1, 2});
            std::shuffle(order.begin(), order.end(), random);
            std::vector<double> encodeMs, intakeMs, sendMs;
            for (int which : order) {
                if (which == 0)
                    encodeMs.push_back(mean(encodeAll(codec, w, h, bitRate, pictures).ms));
                if (which == 1)
                    intakeMs.push_back(mean(intakeAll(codec, w, h, bitRate, pictures, dtls)));
                if (which == 2)
                    sendMs.push_back(mean(sendAll(codec, w, h, bitRate, encoded, dtls)));
            }
            std::vector<double> fractions;
            for (int r = 0; r < repetitions; ++r) {
                const auto i = static_cast<std::size_t>(r);
                fractions.push_back((intakeMs[i] + sendMs[i]) / encodeMs[i]);
            }
            std::printf("%-5s %4dx%-5d %10.3f %10.4f %10.4f %9.2f%%\n",
                        std::string(rawValue(codec)).c_str(), w, h, median(encodeMs),
                        median(intakeMs), median(sendMs), median(fractions) * 100);
            std::fflush(stdout);
        }
    }
}

// Datagrams per second: the pipeline's send path, the DTLS batch send alone, plain sendmmsg.
void datagramRates(DTLSLoopback& dtls, std::mt19937& random) {
    constexpr int w = 1920, h = 1080;
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < distinctFrames; ++i) pictures.push_back(senderFrame(w, h, i));
    const auto encoded = encodeAll(VideoCodec::h264, w, h, 8'000'000, pictures).frames;
    constexpr int framesPerRun = 2400;
    // The datagrams each frame becomes, for the two sides without a pipeline.
    std::vector<std::vector<Bytes>> batches;
    std::size_t perPass = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        Fragmenter::FrameInfo info{1, static_cast<std::uint32_t>(i), PacketFlags{}, 1, 2, 3};
        batches.push_back(*Fragmenter::fragments(encoded[i].data, 1200, info));
        perPass += batches.back().size();
    }
    std::printf("\n(2) datagrams per second, 1920x1080 H.264 frames (%.1f datagrams a frame)\n",
                static_cast<double>(perPass) / static_cast<double>(batches.size()));

    PlainReceiver receiver;
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(plain, reinterpret_cast<sockaddr*>(&to), sizeof to);

    auto pipelineRun = [&] {
        Queues queues;
        auto sink = std::make_shared<QueuedDTLSSink>(dtls.flow);
        auto pipeline = makePipeline(makeEncoder(VideoCodec::h264, w, h, 8'000'000), sink, queues);
        std::vector<EncodedFrame> copies;
        copies.reserve(framesPerRun);
        for (int i = 0; i < framesPerRun; ++i)
            copies.push_back(encoded[static_cast<std::size_t>(i) % encoded.size()]);
        const std::uint64_t t0 = HostClock::nowNs();
        for (auto& frame : copies) pipeline->handleEncoded(std::move(frame), 0);
        sink->drain();
        return static_cast<double>(sink->sent()) / (msSince(t0) / 1000.0);
    };
    auto dtlsRun = [&] {
        std::vector<std::vector<Bytes>> copies;
        copies.reserve(framesPerRun);
        for (int i = 0; i < framesPerRun; ++i)
            copies.push_back(batches[static_cast<std::size_t>(i) % batches.size()]);
        std::size_t sent = 0;
        const std::uint64_t t0 = HostClock::nowNs();
        for (auto& batch : copies) {
            sent += batch.size();
            dtls.flow->sendBatch(std::move(batch));
        }
        return static_cast<double>(sent) / (msSince(t0) / 1000.0);
    };
    auto plainRun = [&] {
        std::size_t sent = 0;
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        const std::uint64_t t0 = HostClock::nowNs();
        for (int i = 0; i < framesPerRun; ++i) {
            auto& batch = batches[static_cast<std::size_t>(i) % batches.size()];
            messages.assign(batch.size(), mmsghdr{});
            vectors.resize(batch.size());
            for (std::size_t k = 0; k < batch.size(); ++k) {
                vectors[k] = {batch[k].data(), batch[k].size()};
                messages[k].msg_hdr.msg_iov = &vectors[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            std::size_t done = 0;
            while (done < batch.size()) {
                const int n = ::sendmmsg(plain, messages.data() + done,
                                         static_cast<unsigned>(batch.size() - done), 0);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            sent += done;
        }
        return static_cast<double>(sent) / (msSince(t0) / 1000.0);
    };

    std::vector<int> order;
    for (int r = 0; r < rateRepetitions; ++r) order.insert(order.end(), {0, 1, 2});
    std::shuffle(order.begin(), order.end(), random);
    std::vector<double> pipelineRates, dtlsRates, plainRates;
    for (int which : order) {
        if (which == 0) pipelineRates.push_back(pipelineRun());
        if (which == 1) dtlsRates.push_back(dtlsRun());
        if (which == 2) plainRates.push_back(plainRun());
    }
    std::vector<double> pipelineRatio, dtlsRatio;
    for (int r = 0; r < rateRepetitions; ++r) {
        const auto i = static_cast<std::size_t>(r);
        pipelineRatio.push_back(pipelineRates[i] / plainRates[i]);
        dtlsRatio.push_back(dtlsRates[i] / plainRates[i]);
    }
    std::printf("pipeline send path (DTLS)  %12.0f datagrams/s  ratio to sendmmsg %.3f\n",
                median(pipelineRates), median(pipelineRatio));
    std::printf("DTLS batch send alone      %12.0f datagrams/s  ratio to sendmmsg %.3f\n",
                median(dtlsRates), median(dtlsRatio));
    std::printf("plain sendmmsg             %12.0f datagrams/s\n", median(plainRates));
    ::close(plain);
}

}  // namespace

int main() {
    std::printf("machine load before: %s (%u cores)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    DTLSLoopback dtls;
    if (!dtls.open()) {
        std::fprintf(stderr, "the DTLS session on loopback did not open\n");
        return 1;
    }
    std::mt19937 random(20240614);
    costBeyondEncoding(dtls, random);
    datagramRates(dtls, random);
    std::printf("machine load after: %s\n", loadAverage().c_str());
    return 0;
}
