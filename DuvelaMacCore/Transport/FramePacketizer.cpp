/*
 * Turns one encoded frame into flags, a payload and numbered datagrams, then passes them to the
 * caller's callback. Flags and payload are prepared before the mutex is taken, so concurrent
 * encoder threads wait only for numbering, fragmenting and the hand-over. All streams share one
 * sequence counter.
 */
#include "DuvelaMacCore/Transport/FramePacketizer.h"

#include <utility>

#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/FramePayload.h"

namespace duvela {

// An empty function is replaced by one that answers 0, because calling an empty std::function
// throws.
FramePacketizer::FramePacketizer(std::int64_t datagramSize,
                                 std::function<std::uint32_t()> sessionID)
    : datagramSize_(datagramSize),
      sessionID_(sessionID ? std::move(sessionID) : [] { return std::uint32_t{0}; }) {}

PacketFlags FramePacketizer::flagsOf(const EncodedFrame& frame, std::int64_t stream) {
    PacketFlags flags;
    if (frame.codec == VideoCodec::hevc) flags.insert(PacketFlags::hevc);
    if (stream != 0) flags = flags.withStreamIndex(static_cast<int>(stream));
    if (frame.keyframe) flags.insert(PacketFlags::keyframe);
    if (frame.droppable) flags.insert(PacketFlags::droppable);
    // This flag alone decides the payload layout in packetize; sets on a frame that is not a key
    // frame are ignored.
    if (frame.keyframe && frame.parameterSets.has_value()) flags.insert(PacketFlags::parameterSets);
    return flags;
}

bool FramePacketizer::packetize(const EncodedFrame& frame, std::int64_t stream,
                                const HandOver& handOver) {
    const PacketFlags flags = flagsOf(frame, stream);
    // Without parameter sets the payload is the coded frame itself: no copy is made of it.
    Bytes payloadWithSets;
    std::span<const std::uint8_t> payload = frame.data;
    if (flags.contains(PacketFlags::parameterSets)) {
        auto encoded = FramePayload::encode(frame.parameterSets, frame.data);
        // Parameter sets past 16-bit sizes: no encoder makes them, and the phone could not read
        // them.
        if (!encoded) return false;
        payloadWithSets = std::move(*encoded);
        payload = payloadWithSets;
    }
    Fragmenter::FrameInfo info;
    info.flags = flags;
    info.captureNs = frame.captureNs;
    info.encodedNs = frame.encodedNs;
    info.callbackNs = frame.callbackNs;
    // Held through handOver, so the callback must not call packetize on this object: the mutex is
    // not recursive.
    std::lock_guard lock(mutex_);
    info.sessionID = sessionID_();
    Packet packet;
    // If frame 7 fails to fragment, the next takes 8; after 4294967295 the counter wraps to 0.
    packet.seq = nextSeq_++;
    info.frameSeq = packet.seq;
    auto datagrams = Fragmenter::fragments(payload, static_cast<std::size_t>(datagramSize_), info);
    if (!datagrams) return false;
    // Sizes are summed before the vector is moved from.
    for (const auto& d : *datagrams) packet.bytes += static_cast<std::int64_t>(d.size());
    packet.datagrams = std::make_shared<const std::vector<Bytes>>(std::move(*datagrams));
    handOver(packet);
    return true;
}

}  // namespace duvela
