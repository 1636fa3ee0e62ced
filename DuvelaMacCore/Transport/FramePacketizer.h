// Turns encoded frames into numbered datagrams: the packet flags of the frame and its stream, the
// payload with the key frame's parameter sets, the frame sequence and the fragments. Owned by the
// sender pipeline; callable from any thread (the encoders' output threads).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "DuvelaMacCore/Transport/EncodedFrame.h"
#include "DuvelaMacCore/Transport/FrameSink.h"
#include "DuvelaProtocol/PacketHeader.h"

namespace duvela {

class FramePacketizer {
  public:
    struct Packet {
        std::uint32_t seq = 0;
        SharedDatagrams datagrams;
        std::int64_t bytes = 0;
    };
    // Runs while the frame's number is still held, so packets reach it in sequence order.
    using HandOver = std::function<void(const Packet&)>;

    FramePacketizer(std::int64_t datagramSize, std::function<std::uint32_t()> sessionID);

    static PacketFlags flagsOf(const EncodedFrame& frame, std::int64_t stream);
    // False when the frame cannot be carried: parameter sets past 16-bit sizes (no number taken)
    // or more fragments than the wire counts (its number is skipped).
    bool packetize(const EncodedFrame& frame, std::int64_t stream, const HandOver& handOver);

  private:
    const std::int64_t datagramSize_;
    const std::function<std::uint32_t()> sessionID_;
    std::mutex mutex_;
    std::uint32_t nextSeq_ = 0;  // under `mutex_`
};

}  // namespace duvela
