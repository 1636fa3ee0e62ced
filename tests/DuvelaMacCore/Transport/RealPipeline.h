// A sender pipeline on the program's real pieces: real encoders of the chosen codec, the
// program's queues on threads of their own, and a phone-like sink that reassembles, repairs with
// NACKs and decodes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/DuvelaMacCore/Transport/PhoneSink.h"
#include "tests/support/VideoDecoding.h"

namespace duvela::testing {

struct RealPipeline {
    RealPipeline(VideoCodec codec, int width, int height, std::int64_t bitRate, double loss,
                 std::int64_t maxInFlight = 2, std::int64_t fps = 30)
        : codec(codec), fps(fps), bitRate(bitRate) {
        sink = PhoneSink::make(codec == VideoCodec::hevc, loss, 4242);
        auto first = makeEncoder(width, height);
        EXPECT_TRUE(first) << (first ? "" : first.error().description());
        SenderPipeline::Dependencies d;
        d.server = sink;
        d.logger = RunLogger::disabled("test");
        d.maxInFlight = maxInFlight;
        d.sessionIDProvider = [] { return std::uint32_t{9}; };
        d.makeEncoder = [this](std::int64_t w, std::int64_t h) { return makeEncoder(w, h); };
        d.workQueue = work;
        d.extrasQueue = extras;
        d.releaseQueue = release;
        pipeline = SenderPipeline::make(*first, d);
        std::weak_ptr<SenderPipeline> weak = pipeline;
        sink->setNackHandler(
            [weak](std::uint32_t seq, std::vector<std::uint16_t> missing, std::uint16_t attempt) {
                if (auto p = weak.lock()) p->handleNack(seq, std::move(missing), attempt);
            });
    }

    ~RealPipeline() {
        sink->setNackHandler(nullptr);
        if (pipeline) {
            pipeline->retire();
            pipeline->dropExtras();
            pipeline->currentEncoder()->completeFrames();
        }
        pipeline.reset();
        sink->settle();
    }

    std::expected<std::shared_ptr<VideoEncoder>, EncoderError> makeEncoder(std::int64_t w,
                                                                           std::int64_t h) {
        EncoderConfig config(codec, w, h, fps, bitRate);
        return VideoEncoder::make(config, RunLogger::disabled("test"), false, false);
    }

    // Hands a frame to the pipeline as the capture would, keeping it for comparisons.
    void intake(const platform::PixelBufferRef& pb, platform::MediaTime pts) {
        std::uint64_t captureNs = HostClock::nowNs();
        {
            std::lock_guard lock(mutex);
            if (!sources.empty() && captureNs <= sources.rbegin()->first)
                captureNs = sources.rbegin()->first + 1;
            sources[captureNs] = pb;
        }
        pipeline->intake(pb, pts, captureNs, captureNs);
    }

    // The source of a frame sent with capture time `captureNs`: the newest captured at or before
    // it (resends carry the time they were made).
    platform::PixelBufferRef sourceOf(std::uint64_t captureNs) {
        std::lock_guard lock(mutex);
        auto it = sources.upper_bound(captureNs);
        if (it == sources.begin()) return nullptr;
        return std::prev(it)->second;
    }

    // Waits, bounded, until the phone decoded `count` frames.
    bool waitForDecoded(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (sink->reassembled() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The smallest PSNR of the decoded frames against their sources, and how many decoded.
    std::pair<double, std::size_t> worstPSNR() {
        double worst = 99;
        std::size_t pictures = 0;
        for (const auto& d : sink->decoded()) {
            if (!d.picture) continue;
            ++pictures;
            auto source = sourceOf(d.captureNs);
            worst = std::min(worst, source ? lumaPSNR(*source, *d.picture) : 0.0);
        }
        return {worst, pictures};
    }

    VideoCodec codec;
    std::int64_t fps;
    std::int64_t bitRate;
    std::shared_ptr<platform::AsioSerialQueue> work =
        platform::AsioSerialQueue::create("duvela.sender.work");
    std::shared_ptr<platform::AsioSerialQueue> extras =
        platform::AsioSerialQueue::create("duvela.sender.extras");
    std::shared_ptr<platform::AsioSerialQueue> release =
        platform::AsioSerialQueue::create("utility");
    std::shared_ptr<PhoneSink> sink;
    std::shared_ptr<SenderPipeline> pipeline;
    std::mutex mutex;
    std::map<std::uint64_t, platform::PixelBufferRef> sources;
};

}  // namespace duvela::testing
