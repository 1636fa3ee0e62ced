#pragma once
// Credit-based pacing of captured frames under an output limit. The capturer keeps one pacer per
// output limit under its own mutex; the pacer itself is a plain value that never reads a clock:
// every time it sees comes from its caller, in nanoseconds of one monotonic clock.

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace duvela {

template <typename Frame>
struct FramePacer {
    struct Emission {
        Frame frame;
        std::uint64_t heldNs = 0;
    };
    struct Decision {
        std::vector<Emission> emit;
        bool held = false;
        bool superseded = false;
    };
    struct PendingWithKey {
        Frame frame;
        std::uint64_t keyNs = 0;
    };

    static constexpr double emissionThreshold = 0.749999999;
    static constexpr std::uint64_t holdLimitNs = 50'000'000;
    static constexpr double defaultGapFraction = 0.75;
    static constexpr double defaultCapacity = 2.0;

    std::uint64_t periodNs = 0;
    std::uint64_t minGapNs = 0;
    double capacity = 0;
    std::optional<std::uint64_t> lastEmitNs;
    double credit = 0;
    std::optional<std::uint64_t> creditAtNs;
    std::optional<Frame> pending;
    std::optional<std::uint64_t> pendingKeyNs;

    FramePacer(long long rate, double gapFraction, double capacityArg) {
        long long r = rate < 1 ? 1 : (rate > 1000 ? 1000 : rate);
        periodNs = static_cast<std::uint64_t>(1'000'000'000.0 / static_cast<double>(r));
        double g = gapFraction;
        if (std::isnan(g))
            g = defaultGapFraction;
        else if (g <= 0)
            g = 0;
        else if (g > 16)
            g = 16;
        minGapNs = static_cast<std::uint64_t>(static_cast<double>(periodNs) * g);
        double c = capacityArg;
        if (std::isnan(c))
            c = defaultCapacity;
        else if (c <= 0)
            c = 0;
        else if (c > 64)
            c = 64;
        capacity = c;
        credit = c;
    }

    double creditAt(std::uint64_t t) const {
        if (!creditAtNs || t <= *creditAtNs) return credit;
        double earned = static_cast<double>(t - *creditAtNs) / static_cast<double>(periodNs);
        double total = credit + earned;
        return total < capacity ? total : capacity;
    }

    bool canEmit(std::uint64_t t) const {
        if (lastEmitNs && (t < *lastEmitNs || t - *lastEmitNs < minGapNs)) return false;
        return creditAt(t) >= emissionThreshold;
    }

    double consumeCredit(std::uint64_t t) {
        credit = creditAt(t) - 1.0;
        if (!creditAtNs || *creditAtNs < t) creditAtNs = t;
        lastEmitNs = t;
        return credit;
    }

    // A frame passes at once when the rate allows, else it replaces the held one. Without a frame
    // the call only tries to pass the held frame on, charged at the time it was offered.
    Decision offer(std::optional<Frame> frame, std::uint64_t now) {
        Decision decision;
        if (frame) {
            bool ok = canEmit(now);
            decision.superseded = pending.has_value();
            pending.reset();
            if (ok) {
                pendingKeyNs.reset();
                consumeCredit(now);
                decision.emit.push_back(Emission{std::move(*frame), 0});
            } else {
                pending = std::move(frame);
                pendingKeyNs = now;
                decision.held = true;
            }
            return decision;
        }
        if (!pending || !pendingKeyNs) return decision;
        if (!canEmit(now)) return decision;
        std::uint64_t key = *pendingKeyNs;
        Frame taken = std::move(*pending);
        pending.reset();
        pendingKeyNs.reset();
        consumeCredit(lastEmitNs && *lastEmitNs > key ? *lastEmitNs : key);
        decision.emit.push_back(Emission{std::move(taken), now >= key ? now - key : 0});
        return decision;
    }

    std::optional<std::uint64_t> flushDeadlineNs() const {
        if (!pending || !pendingKeyNs) return std::nullopt;
        return *pendingKeyNs + holdLimitNs;
    }

    std::optional<PendingWithKey> pendingWithKey() const {
        if (!pending || !pendingKeyNs) return std::nullopt;
        return PendingWithKey{*pending, *pendingKeyNs};
    }
};

// The rule for the frame a pacer still holds when an output-limit change replaces the pacer.
struct CarriedFramePolicy {
    template <typename Frame>
    static std::optional<typename FramePacer<Frame>::PendingWithKey> replacePacer(
        std::optional<FramePacer<Frame>>& pacer, std::optional<long long> rate) {
        std::optional<typename FramePacer<Frame>::PendingWithKey> carried;
        if (pacer) carried = pacer->pendingWithKey();
        if (rate)
            pacer.emplace(*rate, FramePacer<Frame>::defaultGapFraction,
                          FramePacer<Frame>::defaultCapacity);
        else
            pacer.reset();
        return carried;
    }

    // A carried frame goes out only when nothing newer was handed over meanwhile, so the owner
    // never sees frames out of order.
    static bool shouldEmitCarried(std::uint64_t carriedCallbackNs,
                                  std::optional<std::uint64_t> lastEmittedCallbackNs) {
        return !lastEmittedCallbackNs || *lastEmittedCallbackNs < carriedCallbackNs;
    }
};

}  // namespace duvela
