// The receiving side of the video channel: fed every `videoFragment` datagram, it rebuilds whole
// frames, hands them out strictly in frame order, gives up frames that cannot be completed, plans
// NACKs for missing fragments and recovers when the sender's numbering jumps or restarts. It is
// the phone's half; the host uses it in tests and in the phone simulator. A plain value without
// clock or lock: the caller passes the time and serialises all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "DuvelaBase/Bytes.h"
#include "DuvelaProtocol/PacketHeader.h"

namespace duvela {

struct AssembledFrame {
    std::uint32_t frameSeq = 0;
    PacketFlags flags;  // of the first fragment received
    std::uint64_t captureNs = 0;
    std::uint64_t encodedNs = 0;
    std::uint64_t callbackNs = 0;
    Bytes payload;  // the frame payload, fragments joined in index order
    std::uint64_t firstFragmentNs = 0;
    std::uint64_t lastFragmentNs = 0;

    friend bool operator==(const AssembledFrame&, const AssembledFrame&) = default;
};

class Reassembler {
  public:
    struct Config {
        // 0 turns NACKs off and gives a frame up as soon as a newer one has been seen.
        std::uint64_t lossDeadlineNs = 0;
        std::uint64_t nackDelayNs = 3'000'000;
        std::uint64_t nackIntervalNs = 6'000'000;
        int maxNacksPerFrame = 4;
        std::uint64_t keyframeLossDeadlineNs = 0;  // 0: `lossDeadlineNs`
        int maxNacksPerKeyframe = 0;               // 0 or less: `maxNacksPerFrame`
        std::uint64_t maxArrivingWaitNs = 250'000'000;
        int maxWholeFrameNacks = 3;  // 0: no limit
        // How long an incomplete frame that no newer frame has followed is held when nothing else
        // would give it up (no NACKs); 0 holds it until a newer frame comes.
        std::uint64_t newestFrameWaitNs = 1'000'000'000;
    };

    struct FrameReady {
        AssembledFrame frame;
        friend bool operator==(const FrameReady&, const FrameReady&) = default;
    };
    // Frames `first` to `last`, in serial order, were given up.
    struct Lost {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::vector<std::uint32_t> droppableKnown;  // those whose fragments said `droppable`
        friend bool operator==(const Lost&, const Lost&) = default;
    };
    // Everything held was dropped; frame `to` is expected next instead of `from`.
    struct Resynced {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        friend bool operator==(const Resynced&, const Resynced&) = default;
    };
    using Event = std::variant<FrameReady, Lost, Resynced>;

    struct NackRequest {
        std::uint32_t frameSeq = 0;
        std::vector<std::uint16_t> missing;  // ascending; empty asks for the whole frame
        int attempt = 1;
        friend bool operator==(const NackRequest&, const NackRequest&) = default;
    };

    // A frame with some but not all of its fragments.
    struct Partial {
        PacketFlags flags;
        std::uint64_t captureNs = 0;
        std::uint64_t encodedNs = 0;
        std::uint64_t callbackNs = 0;
        std::uint32_t frameBytes = 0;
        std::unordered_map<std::uint16_t, Bytes> fragments;
        std::uint64_t heldBytes = 0;  // never more than `frameBytes`
        std::uint16_t count = 0;
        std::uint64_t firstNs = 0;
        std::uint64_t lastNs = 0;
    };
    // A frame expected and not yet complete or given up.
    struct Pending {
        std::uint64_t noticedNs = 0;
        std::optional<std::uint64_t> lastNackNs;
        int nacks = 0;
    };

    Reassembler();
    explicit Reassembler(Config config);

    std::vector<Event> insert(const PacketHeader& header, std::span<const std::uint8_t> payload,
                              std::uint64_t nowNs);
    std::vector<Event> poll(std::uint64_t nowNs);
    std::vector<NackRequest> nackRequests(std::uint64_t nowNs);
    bool isIdle() const { return pending_.empty() && partials_.empty(); }

    const Config& config() const { return config_; }
    void setConfig(const Config& config) { config_ = config; }

    std::optional<std::uint32_t> nextSeq() const { return nextSeq_; }
    std::optional<std::uint32_t> highest() const { return highest_; }
    std::uint64_t duplicates() const { return duplicates_; }
    std::uint64_t rejected() const { return rejected_; }
    std::uint64_t stale() const { return stale_; }
    std::uint64_t completedAfterNack() const { return completedAfterNack_; }
    std::uint64_t resyncs() const { return resyncs_; }
    bool burstLossNoticed() const { return burstLossNoticed_; }

    // How far ahead of the trusted frames a frame may be before its single fragment is doubted,
    // and how far behind before the sender is suspected of restarting.
    static constexpr std::int32_t trustedLead = 120;
    static constexpr std::int32_t farStaleDistance = 120;
    static constexpr std::uint64_t farStaleResyncNs = 500'000'000;
    // The most frames between the next frame out and the newest one noted.
    static constexpr std::uint32_t noteWindow = 4096;
    static constexpr std::size_t maxUntrusted = 8;
    // The most missing fragments one NACK request names (the lowest first), and the most all the
    // requests of one planning name together: enough for a whole key frame of 2 MB.
    static constexpr std::size_t maxMissingPerRequest = 2048;
    static constexpr std::size_t maxMissingPerPlanning = 8192;

  private:
    void insertInto(std::vector<Event>& events, const PacketHeader& header,
                    std::span<const std::uint8_t> payload, std::uint64_t nowNs);
    void noteArrival(std::uint32_t seq, std::uint64_t nowNs);
    void drain(std::vector<Event>& events, std::uint64_t nowNs);
    bool canGiveUp(std::uint32_t seq, std::uint64_t nowNs) const;
    void resync(std::uint32_t seq);
    void dropBefore(std::uint32_t seq);

    Config config_;
    std::unordered_map<std::uint32_t, Partial> partials_;
    std::unordered_map<std::uint32_t, AssembledFrame> completed_;
    std::unordered_map<std::uint32_t, Pending> pending_;
    std::optional<std::uint32_t> nextSeq_;
    std::optional<std::uint32_t> highest_;
    std::uint64_t duplicates_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t stale_ = 0;
    std::uint64_t completedAfterNack_ = 0;
    std::uint64_t resyncs_ = 0;
    std::optional<std::uint64_t> farStaleSinceNs_;
    std::deque<std::uint32_t> untrusted_;  // oldest first
    bool burstLossNoticed_ = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pendingJumpLost_;
    // Every frame from `nextSeq_` to this one is pending or complete.
    std::optional<std::uint32_t> notedThrough_;
};

}  // namespace duvela
