// SenderPipeline: sending an encoded frame (flags, parameter sets, numbering, fragments, the
// history kept for repairs) and the resend of the last frame's tail when nothing newer follows.
#include <numeric>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/SenderPipelineTimes.h"
#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/FramePayload.h"

namespace duvela {

using namespace SenderPipelineTimes;

// ---- Sending ----

void SenderPipeline::handleEncoded(EncodedFrame frame, std::int64_t stream) {
    send(std::move(frame), stream);
    if (waiting_.read([](const auto& w) { return w.has_value(); }))
        postWork([](SenderPipeline& self) { self.submitWaiting(); });
}

void SenderPipeline::send(EncodedFrame frame, std::int64_t stream) {
    if (retiredFlag_.get()) return;
    PacketFlags flags;
    if (frame.codec == VideoCodec::hevc) flags.insert(PacketFlags::hevc);
    if (stream != 0) flags = flags.withStreamIndex(static_cast<int>(stream));
    if (frame.keyframe) flags.insert(PacketFlags::keyframe);
    if (frame.droppable) flags.insert(PacketFlags::droppable);
    const bool withSets = frame.keyframe && frame.parameterSets.has_value();
    if (withSets) flags.insert(PacketFlags::parameterSets);
    // Without parameter sets the payload is the coded frame itself: no copy is made of it.
    Bytes payloadWithSets;
    std::span<const std::uint8_t> payload = frame.data;
    if (withSets) {
        auto encoded = FramePayload::encode(frame.parameterSets, frame.data);
        // Parameter sets past 16-bit sizes: no encoder makes them, and the phone could not read
        // them.
        if (!encoded) return;
        payloadWithSets = std::move(*encoded);
        payload = payloadWithSets;
    }

    std::size_t count = 0;
    std::int64_t bytes = 0;
    const bool sent = seq_.withLock([&](std::uint32_t& seq) {
        const std::uint32_t sequence = seq;
        seq = sequence + 1;
        Fragmenter::FrameInfo info;
        info.sessionID = sessionIDProvider_();
        info.frameSeq = sequence;
        info.flags = flags;
        info.captureNs = frame.captureNs;
        info.encodedNs = frame.encodedNs;
        info.callbackNs = frame.callbackNs;
        auto datagrams =
            Fragmenter::fragments(payload, static_cast<std::size_t>(datagramSize_), info);
        if (!datagrams) return false;
        for (const auto& d : *datagrams) bytes += static_cast<std::int64_t>(d.size());
        count = datagrams->size();
        auto kept = std::make_shared<const std::vector<Bytes>>(std::move(*datagrams));
        history_.withLock([&](History& h) {
            h.frames[sequence] = kept;
            h.order.push_back(sequence);
            if (static_cast<std::int64_t>(h.order.size()) > historyLimit) {
                h.frames.erase(h.order.front());
                h.order.pop_front();
            }
        });
        server_->sendDatagrams(*kept, frame.keyframe, frame.keyframe);
        lastSent_.set(LastSent{sequence, HostClock::nowNs()});
        return true;
    });
    if (!sent) return;
    sentByStream_.withLock([&](auto& m) { m[stream] += 1; });
    dropResends_.set(2);
    scheduleTailResend(0);
    window_.withLock([&](SenderSecond& s) {
        s.sentByStream[stream] += 1;
        s.encoded += 1;
        s.sentFrames += 1;
        s.sentBytes += bytes;
        s.sentDatagrams += static_cast<std::int64_t>(count);
        if (frame.keyframe) s.keyframes += 1;
        if (frame.droppable) s.droppableFrames += 1;
    });
}

std::vector<std::size_t> SenderPipeline::tailIndices(std::int64_t count, int attempt) {
    std::vector<std::size_t> indices;
    if (count <= 0) return indices;
    const auto n = static_cast<std::size_t>(count);
    if (n <= 16) {
        indices.resize(n);
        std::iota(indices.begin(), indices.end(), std::size_t{0});
    } else if (attempt <= 0) {
        indices = {0, n - 1};
    } else {
        indices = {1, n - 2};
    }
    return indices;
}

void SenderPipeline::scheduleTailResend(int attempt) {
    if (attempt > 1 || attempt < 0) return;
    const std::uint64_t delay = tailDelaysNs[attempt];
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    // One timer for the pipeline: arming it again replaces the deadline and the handler.
    tailTimer_.withLock([&](TailTimer& t) {
        t.timer.cancel();
        const std::uint64_t generation = ++t.generation;
        t.timer = workQueue_->postAfter(delay, [weak, attempt, generation] {
            auto self = weak.lock();
            if (!self) return;
            const bool current = self->tailTimer_.read(
                [&](const TailTimer& timer) { return timer.generation == generation; });
            if (current) self->tailResend(attempt);
        });
    });
}

void SenderPipeline::tailResend(int attempt) {
    const auto last = lastSent_.get();
    if (!last) return;
    if (!server_->hasReceiver() || isPaused()) return;
    if (attempt <= 0 && elapsedNs(HostClock::nowNs(), last->atNs) + 20 * msNs < 150 * msNs) return;
    std::vector<Bytes> datagrams = history_.withLock([&](History& h) {
        std::vector<Bytes> picked;
        auto it = h.frames.find(last->seq);
        if (it == h.frames.end()) return picked;
        const auto& all = *it->second;
        for (auto i : tailIndices(static_cast<std::int64_t>(all.size()), attempt))
            picked.push_back(all[i]);
        return picked;
    });
    if (datagrams.empty()) return;
    server_->sendDatagrams(std::move(datagrams), false, false);
    window_.withLock([](SenderSecond& s) { s.tailResends += 1; });
    scheduleTailResend(attempt + 1);
}

}  // namespace duvela
