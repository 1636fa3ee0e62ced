// What floods of connections leave resident. A stream server on the program's real services runs
// in a child process of its own, each phone it accepts given an H.264 encoder at 1920 x 1080 on
// threads of its own for a few frames, as the program does; this process floods it four times:
// waves of phones that connect (a full TLS handshake each) and go, one of them streaming garbage,
// forged DTLS ClientHellos from thousands of source ports, and the paired phone accepted again and
// again. It then waits while the server is idle and reads the child's footprint (anonymous and
// shared memory plus swap). Four sides, a fresh child each, in random order every round: the
// allocator left alone ("kept"), the return of freed memory after a burst ("returned"), one
// memory pool for every thread from the start ("one_pool", what the program does), and both.
// Printed: each run, and the median footprint before the floods and after them, per side.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaCommon/FreedMemoryReturn.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/StreamServer.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "Platform/Capture/PixelBuffer.h"
#include "Platform/Net/Connection.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "Platform/Runtime/FreedMemory.h"
#include "app/LinuxEngineServices.h"
#include "tests/DuvelaMacCore/Transport/ServerCallbacks.h"
#include "tests/support/phone/PhoneSimulator.h"

namespace {

using namespace duvela;
using namespace std::chrono_literals;
using testing::PhoneSimulator;

constexpr int floods = 4;
constexpr int phonesPerWave = 400;
constexpr int wavesPerFlood = 3;
constexpr int streamsPerFlood = 8;
constexpr int rounds = 3;
// How often the returning side looks at its footprint (the program looks every 10 s).
constexpr std::uint64_t lookIntervalNs = 500'000'000;
const std::vector<std::string> sides = {"kept", "returned", "one_pool", "one_pool_returned"};

std::string self;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double footprintMB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double kib = 0;
    for (std::string line; std::getline(status, line);)
        for (const char* key : {"RssAnon:", "RssShmem:", "VmSwap:"})
            if (line.starts_with(key)) kib += std::stod(line.substr(std::string(key).size()));
    return kib / 1024.0;
}

// What the program does for each phone it accepts: an encoder of its own, on threads of its own,
// that encodes a few frames of the display before the phone goes.
void streamBurst() {
    auto encoder = VideoEncoder::make(EncoderConfig(VideoCodec::h264, 1920, 1080, 30, 12'000'000),
                                      RunLogger::disabled("bench"), false, false);
    if (!encoder) return;
    auto pool = platform::PixelBufferPool::make(2);
    for (int frame = 0; frame < 10; ++frame) {
        auto picture = pool->make(platform::PixelFormat::yuv420Video, 1920, 1080);
        for (std::size_t plane = 0; plane < 2; ++plane) {
            const auto& p = picture->plane(plane);
            for (int row = 0; row < p.height; ++row)
                std::memset(p.data + static_cast<std::size_t>(row) * p.bytesPerRow,
                            (row * 7 + frame * 13) & 0xFF, p.bytesPerRow);
        }
        (*encoder)->encode(picture, {frame * 1'000'000LL / 30, 1'000'000, 1, 0}, frame == 0, 0, 0);
    }
    (*encoder)->completeFrames();
}

// The child: a server on the program's services until its standard input closes.
int serve(const std::string& side) {
    if (side.starts_with("one_pool")) platform::useOneMemoryPool();
    PhoneSimulator::Identity identity;
    StreamServer::Options options;
    options.linkSecrets = {identity.linkSecret};
    options.deviceVerifier = [identity](const std::string& id) {
        return id == identity.deviceID ? StreamServer::DeviceLookup::known(identity.linkSecret)
                                       : StreamServer::DeviceLookup::unknown();
    };
    std::mutex streamsMutex;
    std::vector<std::thread> streams;
    auto callbacks = std::make_shared<testing::ServerCallbacks>();
    callbacks->makeStreamConfig = [](std::uint32_t session, std::uint16_t udpPort) {
        return StreamConfigMessage::make(session, VideoCodecName::h264, 1920, 1080, 60, udpPort);
    };
    callbacks->prepare = [&](const ReceiverPeer&, StreamServer::Completion done) {
        std::lock_guard lock(streamsMutex);
        // The phones come one after another: the streams before this one are over.
        for (auto& t : streams) t.join();
        streams.clear();
        streams.emplace_back([done] {
            streamBurst();
            done();
        });
    };
    auto server = StreamServer::make(options, RunLogger::disabled("bench"), callbacks->delegates(),
                                     LinuxEngineServices::serverServices());
    if (!server->start()) return 1;
    for (int i = 0; i < 500 && !(server->boundTCPPort() && server->boundUDPPort()); ++i)
        std::this_thread::sleep_for(10ms);
    if (!server->boundTCPPort() || !server->boundUDPPort()) return 1;
    auto main = platform::AsioSerialQueue::create("bench.main");
    std::unique_ptr<FreedMemoryReturn> returner;
    std::atomic<int> givenBack{0};
    if (side.ends_with("returned")) {
        FreedMemoryReturn::Options looks;
        looks.intervalNs = lookIntervalNs;
        looks.giveBack = [&givenBack] {
            ++givenBack;
            platform::returnFreedMemory();
        };
        returner = FreedMemoryReturn::start(main, looks);
    }
    std::printf("%u %u\n", static_cast<unsigned>(*server->boundTCPPort()),
                static_cast<unsigned>(*server->boundUDPPort()));
    std::fflush(stdout);
    // Asked for it, the freed memory goes back at once: what a give-back can do at best. The
    // answer is how many the looks made.
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
        if (byte != 't') continue;
        platform::returnFreedMemory();
        std::printf("%d\n", givenBack.load());
        std::fflush(stdout);
    }
    returner.reset();
    server->stop("macStopped");
    std::lock_guard lock(streamsMutex);
    for (auto& t : streams) t.join();
    return 0;
}

// A DTLS 1.2 ClientHello record without a cookie, from as many source ports as `count`: what a
// forged source can send.
void forgedHellos(std::uint16_t udpPort, int count = 5000) {
    Bytes body = {0xFE, 0xFD};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i));
    body.push_back(0);  // session id
    body.push_back(0);  // no cookie
    for (std::uint8_t byte : {0x00, 0x04, 0xCC, 0xAC, 0x00, 0xA8, 0x01, 0x00}) body.push_back(byte);
    auto u24 = [](Bytes& out, std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    };
    Bytes handshake = {0x01};
    u24(handshake, body.size());
    handshake.insert(handshake.end(), {0x00, 0x00});
    u24(handshake, 0);
    u24(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    Bytes record = {0x16, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    record.push_back(static_cast<std::uint8_t>(handshake.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(handshake.size()));
    record.insert(record.end(), handshake.begin(), handshake.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int sent = 0; sent < count; sent += 100) {
        std::vector<int> sockets;
        for (int i = 0; i < 100; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            sockets.push_back(fd);
        }
        std::this_thread::sleep_for(5ms);
        for (int fd : sockets) ::close(fd);
    }
}

struct Figures {
    double before = 0;
    double after = 0;
    double trimmed = 0;  // after a give-back asked for
    int looksGaveBack = 0;
};

// One side's run: a fresh child, its footprint before and after the floods.
std::optional<Figures> runSide(const std::string& side) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::execl(self.c_str(), self.c_str(), "--serve", side.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string portText;
    char c = 0;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') portText.push_back(c);
    std::optional<Figures> figures;
    if (!portText.empty()) {
        std::istringstream ports(portText);
        unsigned tcp = 0, udp = 0;
        ports >> tcp >> udp;
        const auto port = static_cast<std::uint16_t>(tcp);
        const auto udpPort = static_cast<std::uint16_t>(udp);
        std::mt19937 random(7);
        Bytes garbage(8 << 20);
        for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
        std::this_thread::sleep_for(500ms);
        Figures f;
        f.before = footprintMB(pid);
        auto queue = platform::AsioSerialQueue::create("bench.phones");
        for (int flood = 0; flood < floods; ++flood) {
            for (int wave = 0; wave < wavesPerFlood; ++wave) {
                std::vector<std::shared_ptr<PhoneSimulator>> phones;
                for (int i = 0; i < phonesPerWave; ++i) {
                    phones.push_back(PhoneSimulator::make(
                        {}, {queue, platform::systemConnectionFactory(), "127.0.0.1", port}));
                    phones.back()->connect();
                }
                // Each is through its handshake or was sent away (bounded).
                for (auto& phone : phones)
                    phone->waitUntil(
                        [](const auto& o) {
                            return o.controlState == platform::ConnectionState::ready ||
                                   o.controlEnded || o.controlError;
                        },
                        10s);
                // One that streams garbage until it is cut.
                phones.front()->sendRaw(garbage);
                phones.front()->waitUntil([](const auto& o) { return o.controlEnded; }, 10s);
                for (auto& phone : phones) phone->close();
            }
            forgedHellos(udpPort);
            // The paired phone, again and again: each accepted, a stream made for it, gone.
            for (int i = 0; i < streamsPerFlood; ++i) {
                auto phone = PhoneSimulator::make(
                    {}, {queue, platform::systemConnectionFactory(), "127.0.0.1", port});
                phone->connect();
                if (phone->waitUntil(
                        [](const auto& o) {
                            return o.controlState == platform::ConnectionState::ready ||
                                   o.controlEnded || o.controlError;
                        },
                        10s))
                    phone->sendHello();
                phone->waitUntil([](const auto& o) { return o.streamConfig || o.controlEnded; },
                                 20s);
                phone->close();
            }
        }
        // The server idle for a few looks.
        std::this_thread::sleep_for(std::chrono::nanoseconds(12 * lookIntervalNs));
        f.after = footprintMB(pid);
        std::string answer;
        if (::write(toChild[1], "t", 1) == 1)
            while (::read(fromChild[0], &c, 1) == 1 && c != '\n') answer.push_back(c);
        f.trimmed = footprintMB(pid);
        f.looksGaveBack = answer.empty() ? 0 : std::stoi(answer);
        figures = f;
    }
    ::close(toChild[1]);
    ::close(fromChild[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return figures;
}

void BM_FloodFootprint(benchmark::State& state) {
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> before, after;
        std::mt19937 random(41);
        for (int round = 0; round < rounds; ++round) {
            auto order = sides;
            std::shuffle(order.begin(), order.end(), random);
            for (const auto& side : order) {
                const auto f = runSide(side);
                if (!f) {
                    state.SkipWithError("the server did not start");
                    return;
                }
                before[side].push_back(f->before);
                after[side].push_back(f->after);
                std::printf(
                    "  round %d %-17s %7.1f -> %7.1f MB, %7.1f MB once given back "
                    "(%d give-backs of the looks)\n",
                    round + 1, side.c_str(), f->before, f->after, f->trimmed, f->looksGaveBack);
                std::fflush(stdout);
            }
        }
        std::printf(
            "\nfootprint of a stream server around %d floods of %d connects, %d rounds "
            "(median MB)\n",
            floods, phonesPerWave * wavesPerFlood, rounds);
        for (const auto& side : sides) {
            std::printf("  %-9s before %7.1f  after %7.1f\n", side.c_str(), median(before[side]),
                        median(after[side]));
            state.counters[side + "_after_mb"] = median(after[side]);
        }
        state.counters["returned_over_kept"] =
            median(after["returned"]) / std::max(median(after["kept"]), 1.0);
    }
}
BENCHMARK(BM_FloodFootprint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    self = argv[0];
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
