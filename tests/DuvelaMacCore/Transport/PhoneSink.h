// The receiving end of a video test without a network: a frame sink that does what the phone does
// with the datagrams, on a queue of its own. It loses a share of them at random, reassembles
// frames and asks for missing fragments with NACKs (handed straight to the sender). The frames are
// decoded with libavcodec, one decoder per stream, when the test asks for them, so that decoding
// never holds up the repairs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaProtocol/FramePayload.h"
#include "DuvelaProtocol/PacketHeader.h"
#include "DuvelaProtocol/Reassembler.h"
#include "Platform/Codec/NalUnits.h"
#include "Platform/Runtime/AsioSerialQueue.h"
#include "tests/DuvelaMacCore/Transport/TailResends.h"
#include "tests/support/VideoDecoding.h"

namespace duvela::testing {

class PhoneSink final : public FrameSink, public std::enable_shared_from_this<PhoneSink> {
  public:
    struct Decoded {
        std::uint32_t seq = 0;
        int stream = 0;
        bool keyframe = false;
        bool parameterSets = false;
        std::uint64_t captureNs = 0;
        std::size_t payloadBytes = 0;
        std::uint64_t atNs = 0;
        std::optional<DecodedPicture> picture;  // none when the decoder refused the frame
    };
    struct Arrival {
        std::uint32_t seq = 0;
        std::uint16_t fragment = 0;
        std::uint64_t atNs = 0;
    };
    using NackHandler =
        std::function<void(std::uint32_t, std::vector<std::uint16_t>, std::uint16_t)>;

    static std::shared_ptr<PhoneSink> make(bool hevc, double loss, std::uint32_t seed) {
        std::shared_ptr<PhoneSink> sink(new PhoneSink(hevc, loss, seed));
        std::weak_ptr<PhoneSink> weak = sink;
        sink->timer_ = sink->queue_->postRepeating(2'000'000, 2'000'000, [weak] {
            if (auto self = weak.lock()) self->tick();
        });
        return sink;
    }
    ~PhoneSink() override {
        timer_.cancel();
        queue_.reset();  // joins the phone's thread
    }

    void setNackHandler(NackHandler handler) {
        std::lock_guard lock(mutex_);
        nack_ = std::move(handler);
    }

    bool hasReceiver() const override { return true; }
    // Arrival times are the times of the hand-over, as a network without delay would give them.
    void sendDatagrams(DatagramBatch batch) override {
        std::weak_ptr<PhoneSink> weak = weak_from_this();
        const std::uint64_t sentNs = HostClock::nowNs();
        {
            std::lock_guard lock(mutex_);
            handovers_.push_back(Handover::of(*batch.datagrams, sentNs));
        }
        queue_->post([weak, sentNs, datagrams = std::move(batch.datagrams)] {
            if (auto self = weak.lock()) self->receive(*datagrams, sentNs);
        });
    }

    // Waits (in real time, bounded) until the phone has worked off what it was given.
    void settle() {
        std::mutex m;
        std::condition_variable done;
        bool reached = false;
        queue_->post([&] {
            std::lock_guard lock(m);
            reached = true;
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait_for(lock, std::chrono::seconds(10), [&] { return reached; });
    }

    // The reassembled frames in order, each decoded (the pictures are made on first request).
    std::vector<Decoded> decoded() {
        std::lock_guard lock(mutex_);
        for (std::size_t i = pictured_; i < decoded_.size(); ++i) decode(decoded_[i], frames_[i]);
        pictured_ = decoded_.size();
        return decoded_;
    }
    std::size_t reassembled() {
        std::lock_guard lock(mutex_);
        return decoded_.size();
    }
    // Every batch as it was handed over, before any loss.
    std::vector<Handover> handovers() {
        std::lock_guard lock(mutex_);
        return handovers_;
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::int64_t lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    std::int64_t dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::int64_t nacks() {
        std::lock_guard lock(mutex_);
        return nacks_;
    }
    void setLoss(double loss) {
        std::lock_guard lock(mutex_);
        loss_ = loss;
    }

  private:
    PhoneSink(bool hevc, double loss, std::uint32_t seed)
        : hevc_(hevc), loss_(loss), random_(seed), reassembler_(config()) {}

    // Patient: a loaded test machine may hold the repairs up for a while.
    static Reassembler::Config config() {
        Reassembler::Config c;
        c.lossDeadlineNs = 1'000'000'000;
        c.nackIntervalNs = 20'000'000;
        c.maxNacksPerFrame = 20;
        c.maxWholeFrameNacks = 0;
        return c;
    }

    void decode(Decoded& out, const Bytes& framePayload) {
        auto payload = FramePayload::decode(framePayload, out.parameterSets);
        if (!payload) return;
        Bytes annexB;
        if (payload->parameterSets) {
            for (const auto& set : *payload->parameterSets) {
                annexB.insert(annexB.end(), {0, 0, 0, 1});
                annexB.insert(annexB.end(), set.begin(), set.end());
            }
        }
        auto frame = platform::NalUnits::lengthPrefixedToAnnexB(payload->frame);
        if (!frame) return;
        annexB.insert(annexB.end(), frame->begin(), frame->end());
        auto& decoder = decoders_[out.stream];
        if (!decoder) decoder = std::make_unique<AnnexBDecoder>(hevc_);
        out.picture = decoder->decode(annexB);
    }

    void receive(const std::vector<Bytes>& datagrams, std::uint64_t sentNs) {
        for (const auto& d : datagrams) {
            const std::uint64_t now = HostClock::nowNs();
            auto header = PacketHeader::decodeHeader(d);
            if (!header) continue;
            {
                std::lock_guard lock(mutex_);
                if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
                    dropped_ += 1;
                    continue;
                }
                arrivals_.push_back({header->frameSeq, header->fragIndex, sentNs});
            }
            handle(reassembler_.insert(*header, std::span(d).subspan(PacketHeader::size), now));
        }
    }

    void tick() {
        const std::uint64_t now = HostClock::nowNs();
        handle(reassembler_.poll(now));
        NackHandler nack;
        {
            std::lock_guard lock(mutex_);
            nack = nack_;
        }
        for (auto& request : reassembler_.nackRequests(now)) {
            {
                std::lock_guard lock(mutex_);
                nacks_ += 1;
            }
            if (nack)
                nack(request.frameSeq, request.missing,
                     static_cast<std::uint16_t>(request.attempt));
        }
    }

    void handle(const std::vector<Reassembler::Event>& events) {
        for (const auto& event : events) {
            if (const auto* lost = std::get_if<Reassembler::Lost>(&event)) {
                std::lock_guard lock(mutex_);
                lost_ += static_cast<std::int64_t>(lost->last - lost->first) + 1;
                continue;
            }
            const auto* ready = std::get_if<Reassembler::FrameReady>(&event);
            if (!ready) continue;
            const AssembledFrame& f = ready->frame;
            Decoded out;
            out.seq = f.frameSeq;
            out.stream = f.flags.streamIndex();
            out.keyframe = f.flags.contains(PacketFlags::keyframe);
            out.parameterSets = f.flags.contains(PacketFlags::parameterSets);
            out.captureNs = f.captureNs;
            out.payloadBytes = f.payload.size();
            out.atNs = HostClock::nowNs();
            std::lock_guard lock(mutex_);
            decoded_.push_back(std::move(out));
            frames_.push_back(f.payload);
        }
    }

    const bool hevc_;
    std::shared_ptr<platform::AsioSerialQueue> queue_ = platform::AsioSerialQueue::create("phone");
    platform::Timer timer_;
    std::mutex mutex_;
    double loss_;
    std::mt19937 random_;
    NackHandler nack_;
    std::vector<Decoded> decoded_;
    std::vector<Bytes> frames_;  // the payloads of `decoded_`
    std::size_t pictured_ = 0;
    std::vector<Arrival> arrivals_;
    std::vector<Handover> handovers_;
    std::int64_t lost_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t nacks_ = 0;
    // The phone queue's own.
    Reassembler reassembler_;
    // Under `mutex_`.
    std::map<int, std::unique_ptr<AnnexBDecoder>> decoders_;
};

}  // namespace duvela::testing
