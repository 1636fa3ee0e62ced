// SenderPipeline: sending an encoded frame (packetized, kept for repairs, handed to the sink) and
// the resend of the last frame's tail when nothing newer follows.
#include <utility>

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"

namespace duvela {

// ---- Sending ----

void SenderPipeline::handleEncoded(EncodedFrame frame, std::int64_t stream) {
    // Sent first, then the parked frame is tried, since a finished frame may have made room in an
    // encoder. This happens even if send gave the frame up.
    send(std::move(frame), stream);
    if (waiting_.read([](const auto& w) { return w.has_value(); }))
        postWork([](SenderPipeline& self) { self.submitWaiting(); });
}

// The packetizer's callback fills count and bytes, which the counters at the end use. A retired
// pipeline discards the frame before it is packetized.
void SenderPipeline::send(EncodedFrame frame, std::int64_t stream) {
    if (flags_.read([](const Flags& f) { return f.retired; })) return;
    std::size_t count = 0;
    std::int64_t bytes = 0;
    const bool sent =
        packetizer_.packetize(frame, stream, [&](const FramePacketizer::Packet& packet) {
            count = packet.datagrams->size();
            bytes = packet.bytes;
            // Kept before it is handed to the server, so a NACK that comes back quickly already
            // finds the frame in the history.
            repairs_.keep(packet.seq, packet.datagrams, HostClock::nowNs());
            server_->sendDatagrams(
                {packet.datagrams, frame.keyframe, frame.keyframe, /*repair=*/false});
        });
    // A frame that was not packetized neither renews the resend allowance nor arms the tail timer.
    if (!sent) return;
    encoders_.noteSent(stream);
    // Renews the allowance that handleDropped draws on.
    resubmits_.withLock([](Resubmits& r) { r.dropResends = 2; });
    repairs_.noteHandedOver(HostClock::nowNs());
    scheduleTailResend(0, tailDelaysNs[0]);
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

// Only attempts 0 and 1 exist. claimTail checks the arming number when the timer fires, so a timer
// that no longer holds the claim does nothing.
void SenderPipeline::scheduleTailResend(int attempt, std::uint64_t delayNs) {
    if (attempt > 1 || attempt < 0) return;
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    repairs_.armTail(*workQueue_, attempt, delayNs, [weak, attempt](std::uint64_t arming) {
        auto self = weak.lock();
        if (self && self->repairs_.claimTail(arming)) self->tailDue(attempt);
    });
}

// Only the first attempt can be put off; it is armed again for the remaining time. The second goes
// straight to the resend.
void SenderPipeline::tailDue(int attempt) {
    if (attempt == 0) {
        // The timer stayed armed while newer frames went out: wait until the newest is old enough.
        if (auto rest = repairs_.tailWaitNs(HostClock::nowNs(), tailDelaysNs[0]); rest > 0) {
            scheduleTailResend(0, rest);
            return;
        }
    }
    tailResend(attempt);
}

// The second attempt is armed only after the first has really sent something, so a missing tail
// ends the sequence.
void SenderPipeline::tailResend(int attempt) {
    if (!server_->hasReceiver() || isPaused()) return;
    SharedDatagrams datagrams = repairs_.tail(attempt, HostClock::nowNs());
    if (!datagrams) return;
    server_->sendDatagrams({std::move(datagrams), false, false, /*repair=*/true});
    window_.withLock([](SenderSecond& s) { s.tailResends += 1; });
    if (attempt == 0) scheduleTailResend(1, tailDelaysNs[1]);
}

}  // namespace duvela
