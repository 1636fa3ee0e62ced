// Our encoder (the video encoder on its compression session) against the ffmpeg command-line
// encoder with identical settings, on the same raw frames, at 1920 x 1080 and 2732 x 2048, for
// H.264 (libx264) and HEVC (libx265): milliseconds per frame, p50 and p95. Both sides encode one
// frame at a time; ffmpeg's own per-frame timing (-benchmark_all) is read from its log, so its
// pipe input and pixel-format conversion are not counted. The runs of both sides are interleaved
// in a random order and the median of the per-repetition p50 ratios is reported.
//
// Also: what keeping one frame in flight costs x265 (one frame thread against its automatic
// choice), both through ffmpeg, as milliseconds per frame of throughput.
//
// The machine's load is printed before and after, since the machine may be shared.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "bench/VideoBenchSupport.h"

// Encodes one fixed set of desktop frames per picture size through two runners, runOurs and
// runFFmpeg, and prints each side's percentiles and the ratio between them. Both runners answer
// milliseconds per frame without the warm-up frames, so main handles their lists alike; a run that
// fails can give a short or empty list. main shuffles the runs with one generator, which the
// closing frame-thread comparison goes on using. The frames are rendered before the runs start and
// are only read after that.
extern "C" char** environ;

namespace {

using namespace duvela;
using namespace duvela::bench;
using platform::PixelBuffer;
using platform::PixelBufferRef;

// With three loops a run encodes 24 * 3 = 72 frames, and leaving out the 5 warm-up frames gives 67
// samples per side.
constexpr int distinctFrames = 24;
constexpr int loops = 3;  // every run encodes the 24 frames three times over
constexpr int warmUp = 5;
constexpr int repetitions = 9;

// Our side: the product's encoder, one frame at a time, from submission to its output.
std::vector<double> runOurs(VideoCodec codec, int w, int h, std::int64_t bitRate,
                            const std::vector<PixelBufferRef>& frames) {
    EncoderConfig config(codec, w, h, fps, bitRate);
    config.requireHardware = false;
    auto made = VideoEncoder::make(config, RunLogger::disabled("bench"), false, false);
    if (!made) {
        std::fprintf(stderr, "encoder: %s\n", made.error().description().c_str());
        return {};
    }
    bench::OneFrameAtATime feeder(*made, false);
    std::vector<double> ms;
    const int total = distinctFrames * loops;
    for (int i = 0; i < total; ++i) {
        // The picture wraps around while the number passed with it keeps counting: i = 24 sends
        // picture 0 again as frame 24. A failed encode ends the run but keeps the samples taken so
        // far.
        if (!feeder.encode(frames[static_cast<std::size_t>(i % distinctFrames)], i, false)) break;
        if (i >= warmUp) {
            ms.push_back(static_cast<double>(elapsedNs(feeder.answeredNs(), feeder.submittedNs())) /
                         1e6);
        }
    }
    return ms;
}

// Builds the argument list in the order ffmpeg demands: options apply to the next file named, so
// the raw format, size and rate stand before the input and the encoder settings before the output.
// Raw video has no header, so ffmpeg knows the picture layout only from these options.
// frameThreads matters for HEVC alone; the H.264 branch ignores it.
std::vector<std::string> ffmpegArguments(VideoCodec codec, int w, int h, std::int64_t bitRate,
                                         const std::string& frameThreads) {
    // The peak rate is one and a half times the average and the buffer holds one frame's share of
    // that peak. For 8,000,000 bits/s the peak is 12,000,000, and at 60 frames per second, say,
    // the buffer would be 200,000 bits.
    const std::int64_t maxRate = bitRate + bitRate / 2;
    const std::int64_t buffer = maxRate / fps;
    std::vector<std::string> args = {"ffmpeg",   "-hide_banner",
                                     "-nostats", "-loglevel",
                                     "info",     "-benchmark_all",
                                     "-f",       "rawvideo",
                                     "-pix_fmt", "nv12",
                                     "-s",       std::to_string(w) + "x" + std::to_string(h),
                                     "-r",       std::to_string(fps),
                                     "-i",       "pipe:0"};
    if (codec == VideoCodec::h264) {
        for (const char* a : {"-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-tune",
                              "zerolatency",
                              "-forced-idr",
                              "1",
                              "-bf",
                              "0",
                              "-g",
                              "250",
                              "-threads",
                              "0",
                              "-flags",
                              "+global_header",
                              "-color_range",
                              "tv",
                              "-colorspace",
                              "smpte170m",
                              "-color_primaries",
                              "bt709",
                              "-color_trc",
                              "iec61966-2-1"}) {
            args.emplace_back(a);
        }
        args.insert(args.end(), {"-b:v", std::to_string(bitRate), "-maxrate",
                                 std::to_string(maxRate), "-bufsize", std::to_string(buffer)});
    } else {
        std::ostringstream params;
        // x265 takes its rates in kilobits, hence the divisions: 8,000,000 becomes bitrate=8000
        // and vbv-maxrate=12000. A frame-threads value of 0 lets x265 choose, while 1 keeps a
        // single frame in flight.
        params << "frame-threads=" << frameThreads << ":annexb=0:repeat-headers=0:info=0"
               << ":open-gop=0:keyint=250:bframes=0:bitrate=" << bitRate / 1000
               << ":vbv-maxrate=" << maxRate / 1000 << ":vbv-bufsize=" << buffer / 1000
               << ":range=limited:colorprim=bt709:transfer=iec61966-2-1:colormatrix=smpte170m"
               << ":log-level=error";
        for (const char* a : {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast",
                              "-tune", "zerolatency"}) {
            args.emplace_back(a);
        }
        args.insert(args.end(), {"-x265-params", params.str()});
    }
    // The null muxer throws the encoded stream away, so no output file has to be written.
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

// The command-line side: ffmpeg reads the same frames from a pipe and times each encode call.
std::vector<double> runFFmpeg(VideoCodec codec, int w, int h, std::int64_t bitRate,
                              const std::vector<PixelBufferRef>& frames,
                              const std::string& frameThreads = "1") {
    auto args = ffmpegArguments(codec, w, h, bitRate, frameThreads);
    int in[2], err[2];
    if (pipe(in) != 0 || pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child must not keep its own copy of the write end of its input pipe, or it would never
    // see end of file there after the writer closes ours.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn
    // call has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While this process held the log pipe's write end, the read loop below would never get end of
    // file, even after ffmpeg had exited.
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(err[0]);
        std::fprintf(stderr, "ffmpeg could not be started\n");
        return {};
    }
    // Frames are written on a second thread because both pipes hold little: if one thread wrote
    // everything before reading the log, ffmpeg could block on a full log pipe, stop reading its
    // input, and both would wait for ever. The thread uses this function's locals by reference, so
    // it is joined before they go.
    std::thread writer([&] {
        const int total = distinctFrames * loops;
        for (int i = 0; i < total; ++i) {
            const auto& pb = *frames[static_cast<std::size_t>(i % distinctFrames)];
            // The raw stream has no frame marks; ffmpeg cuts it by size alone, every 1920 * 1080 *
            // 3 / 2 = 3,110,400 bytes at the smaller size. The bytes written per frame must match
            // that, or all later pictures shift.
            const std::size_t bytes =
                PixelBuffer::storageSize(pb.pixelFormat(), pb.width(), pb.height());
            const std::uint8_t* p = pb.plane(0).data;  // planes lie one after the other
            std::size_t done = 0;
            while (done < bytes) {
                // A pipe may accept only part of a frame, so the loop goes on from where the last
                // write stopped.
                const ssize_t n = write(in[1], p + done, bytes - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        }
        // End of input makes ffmpeg finish and exit, which in turn ends the log loop.
        close(in[1]);
    });
    std::string log;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{err[0], POLLIN, 0};
        // The wait is limited to 200 ms so that the deadline is checked even while ffmpeg logs
        // nothing.
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        log.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    close(err[0]);
    int status = 0;
    // A result of 0 means ffmpeg is still running. Its log has been collected by now, so it can be
    // killed, and the second wait reaps it.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    // Each frame's encode calls come between the input's decode calls.
    std::vector<double> ms;
    std::istringstream lines(log);
    double current = 0;
    bool inFrame = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bench:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long long user = 0, sys = 0, real = 0;
        std::string u, s, r, what;
        fields >> user >> u >> sys >> s >> real >> r >> what;
        // Successive encode lines add up to one frame and the next line of another kind closes it.
        // The real time is in microseconds: encode lines of 1500 and 300 followed by a decode line
        // give one sample of 1.8 ms.
        if (what == "encode_video") {
            current += static_cast<double>(real) / 1000.0;
            inFrame = true;
        } else if (inFrame) {
            ms.push_back(current);
            current = 0;
            inFrame = false;
        }
    }
    // The last frame may have no other timing line after it to close it.
    if (inFrame) ms.push_back(current);
    if (ms.size() > static_cast<std::size_t>(warmUp)) ms.erase(ms.begin(), ms.begin() + warmUp);
    if (ms.empty()) std::fprintf(stderr, "no timings from ffmpeg; its log:\n%s\n", log.c_str());
    return ms;
}

// Results for one size and codec. The percentiles lie in the shuffled order of the runs, so equal
// indexes of the two sides are not a pair; the ratios are formed from main's arrays indexed by
// repetition.
struct Sides {
    std::vector<double> oursP50, oursP95, cliP50, cliP95, ratios;
};

}  // namespace

int main() {
    std::printf("machine load before: %s (%u cores)\n", loadAverage().c_str(),
                std::thread::hardware_concurrency());
    // A fixed seed repeats the same order of runs each time with the same standard library.
    std::mt19937 random(20240613);
    const std::pair<int, int> sizes[] = {{1920, 1080}, {2732, 2048}};
    std::printf("\n%-5s %-10s %21s %21s %12s\n", "codec", "size", "ours p50/p95 ms",
                "ffmpeg p50/p95 ms", "ratio (p50)");
    for (auto [w, h] : sizes) {
        std::vector<PixelBufferRef> frames;
        for (int i = 0; i < distinctFrames; ++i) frames.push_back(desktopFrame(w, h, i));
        const std::int64_t bitRate = SenderPipeline::scaledBitRate(8'000'000, w, h);
        for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
            // Both sides in a random order, paired by repetition.
            std::vector<std::pair<bool, int>> order;
            for (int r = 0; r < repetitions; ++r)
                order.insert(order.end(), {{true, r}, {false, r}});
            // All 18 runs are shuffled together, so the two runs of a repetition need not be
            // neighbours; r says where each result belongs.
            std::shuffle(order.begin(), order.end(), random);
            std::vector<double> ours(repetitions), cli(repetitions);
            Sides sides;
            for (auto [isOurs, r] : order) {
                auto ms = isOurs ? runOurs(codec, w, h, bitRate, frames)
                                 : runFFmpeg(codec, w, h, bitRate, frames);
                (isOurs ? sides.oursP50 : sides.cliP50).push_back(percentile(ms, 50));
                (isOurs ? sides.oursP95 : sides.cliP95).push_back(percentile(ms, 95));
                (isOurs ? ours : cli)[static_cast<std::size_t>(r)] = percentile(ms, 50);
            }
            for (int r = 0; r < repetitions; ++r)
                if (cli[static_cast<std::size_t>(r)] > 0)
                    sides.ratios.push_back(ours[static_cast<std::size_t>(r)] /
                                           cli[static_cast<std::size_t>(r)]);
            std::printf("%-5s %4dx%-5d %9.2f / %-9.2f %9.2f / %-9.2f %11.3f\n",
                        std::string(rawValue(codec)).c_str(), w, h, median(sides.oursP50),
                        median(sides.oursP95), median(sides.cliP50), median(sides.cliP95),
                        median(sides.ratios));
            std::printf("      p50 of each repetition, ours:");
            for (double v : ours) std::printf(" %.2f", v);
            std::printf("  ffmpeg:");
            for (double v : cli) std::printf(" %.2f", v);
            std::printf("\n");
            std::fflush(stdout);
        }
    }

    // One frame in flight against x265's own choice of frame threads, through ffmpeg.
    {
        const int w = 1920, h = 1080;
        std::vector<PixelBufferRef> frames;
        for (int i = 0; i < distinctFrames; ++i) frames.push_back(desktopFrame(w, h, i));
        std::vector<double> one, automatic;
        std::vector<int> order = {0, 0, 0, 1, 1, 1};
        std::shuffle(order.begin(), order.end(), random);
        for (int which : order) {
            // The mean is used here because with several frames in flight the time of a single
            // encode call says little about one frame, while the average over the run still
            // reflects throughput.
            auto ms = runFFmpeg(VideoCodec::hevc, w, h, 8'000'000, frames, which == 0 ? "1" : "0");
            (which == 0 ? one : automatic).push_back(mean(ms));
        }
        std::printf(
            "\nx265 1920x1080 through ffmpeg, mean ms per frame: one frame thread %.2f, "
            "automatic frame threads %.2f (x%.2f)\n",
            median(one), median(automatic),
            median(automatic) > 0 ? median(one) / median(automatic) : 0);
    }
    std::printf("machine load after: %s\n", loadAverage().c_str());
    return 0;
}
