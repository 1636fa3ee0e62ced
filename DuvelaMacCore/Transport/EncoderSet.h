// The encoders of one sender pipeline: the primary (stream 0), rebuilt when the picture size
// changes or it keeps failing, and up to three extras (streams 1 to 3), made on the extras queue,
// adopted, retired and rebuilt after errors; and the bit rate, scaled by the network and split
// among the streams by what each sent.
//
// Owned by the sender pipeline. `lock()` serialises every submission and every change of the set
// or of its rates; the operations marked so expect it held. The primary, the extras and the values
// the owner reads each sit in a box of their own, readable from any thread without that lock (the
// encoders' output threads read them while a submission holds it). Retired encoders are let go on
// the release queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Transport/DeferredRelease.h"
#include "DuvelaMacCore/Transport/VideoEncoder.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class EncoderSet {
  public:
    using MakeEncoder = std::function<std::expected<std::shared_ptr<VideoEncoder>, EncoderError>(
        std::int64_t width, std::int64_t height)>;

    struct Primary {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t generation = 0;
    };
    struct ExtraEncoder {
        std::shared_ptr<VideoEncoder> encoder;
        std::int64_t stream = 0;
        std::int64_t id = 0;
    };
    struct RebuildRequests {
        std::uint64_t requested = 0;
        std::uint64_t completed = 0;
        bool outstanding() const { return requested != completed; }
        friend bool operator==(const RebuildRequests&, const RebuildRequests&) = default;
    };
    // What the set needs of its owner.
    struct Hooks {
        // Connects an encoder's outputs to the owner.
        std::function<void(const std::shared_ptr<VideoEncoder>&, std::int64_t generation)>
            attachPrimary;
        std::function<void(const std::shared_ptr<VideoEncoder>&, std::int64_t stream,
                           std::int64_t id)>
            attachExtra;
        // A new primary took over (the lock is held).
        std::function<void(const std::shared_ptr<VideoEncoder>&, double createMs)> primarySwapped;
        // A new extra took over `stream` (the lock is held).
        std::function<void(std::int64_t stream)> extraAdded;
        // Extras found broken, to be rebuilt (the lock is held).
        std::function<void(std::int64_t count)> extrasBroken;
        // Runs a task on the extras queue while the owner lives.
        std::function<void(std::function<void(EncoderSet&)>)> onExtrasQueue;
    };

    static constexpr std::int64_t maxStreams = 4;

    EncoderSet(std::shared_ptr<VideoEncoder> first, MakeEncoder makeEncoder,
               std::shared_ptr<platform::Queue> releaseQueue, std::shared_ptr<RunLogger> logger,
               Hooks hooks);

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Any thread.
    std::shared_ptr<VideoEncoder> primary() const;
    std::int64_t generation() const;
    std::vector<ExtraEncoder> extras() const { return extras_.get(); }
    bool hasExtra(std::int64_t id) const;
    std::int64_t desiredStreams() const;
    void setDesiredStreams(std::int64_t count);
    double networkScale() const;
    // True when the scale changed.
    bool setNetworkScale(double factor);
    std::map<std::int64_t, std::int64_t> appliedRates() const;
    bool resizeKeepsFailing() const;
    void requestRebuild();
    bool rebuildOutstanding() const;
    // The frames each stream sent since the last take: the weights of the rate split.
    void noteSent(std::int64_t stream);
    std::map<std::int64_t, std::int64_t> weights() const;
    std::map<std::int64_t, std::int64_t> takeWeights();
    std::size_t retiredWaiting() const { return retired_->count(); }
    void flushRetired() { retired_->flush(); }

    // With the lock held.
    // Replaces the primary when the size changed or a rebuild is due; true when it did.
    bool rebuildPrimaryIfNeeded(std::int64_t width, std::int64_t height);
    // Drops extras of another size or broken, and asks the extras queue for the missing ones.
    void maintainExtras(std::int64_t width, std::int64_t height);
    void dropExtras();
    // After the primary was chosen `streak` times in a row with extras present, it gets the whole
    // rate back.
    void primaryChosen(bool primary, std::size_t encoders);
    // `tolerance` 0 sets every rate that differs; 0.1 leaves rates within 10 % of the stored one.
    void applyRates(const std::map<std::int64_t, std::int64_t>& weights, double tolerance);

    // On the extras queue: makes `count` extras, then adopts them under the lock.
    void buildExtras(std::int64_t count, std::int64_t width, std::int64_t height);

    // Pure rules.
    static std::int64_t scaledBitRate(std::int64_t base, std::int64_t width, std::int64_t height);
    static bool shouldRebuildForErrors(std::int64_t errors, std::optional<std::int32_t> lastError,
                                       std::optional<std::uint64_t> lastErrorRebuildNs,
                                       std::uint64_t nowNs);
    static std::map<std::int64_t, std::int64_t> splitRates(
        std::int64_t total, const std::vector<std::int64_t>& streams,
        const std::map<std::int64_t, std::int64_t>& weights);
    static bool isRebuildStatus(std::int32_t status);

  private:
    // Values read from any thread.
    struct Readings {
        RebuildRequests rebuild;
        std::int64_t desiredStreams = 1;
        double networkScale = 1.0;
        std::map<std::int64_t, std::int64_t> appliedRates;
        std::int64_t resizeFailures = 0;
        std::map<std::int64_t, std::int64_t> sentByStream;
    };
    // Under `mutex_`.
    struct Guarded {
        std::int64_t nextExtraID = 0;
        std::optional<std::uint64_t> lastExtraFailureNs;
        std::int64_t extraFailures = 0;
        std::int64_t primaryStreak = 0;
        std::optional<std::uint64_t> lastErrorRebuildNs;
        std::optional<std::uint64_t> lastExtraErrorRebuildNs;
        std::optional<std::uint64_t> lastSwapFailureNs;
        bool extrasBuilding = false;
    };

    std::int64_t primaryRate(const VideoEncoder& encoder) const;
    void adoptBuiltExtras(std::int64_t width, std::int64_t height,
                          std::vector<std::shared_ptr<VideoEncoder>> built, double createMs);
    void installExtras(std::vector<ExtraEncoder> list, std::int64_t previousStreams,
                       std::int64_t width, std::int64_t height, std::optional<double> createMs);
    void replaceExtras(std::vector<ExtraEncoder> list);
    void log(std::string_view event, LogFields fields) const;

    const MakeEncoder makeEncoder_;
    const std::shared_ptr<RunLogger> logger_;
    const Hooks hooks_;
    const std::shared_ptr<DeferredRelease<VideoEncoder>> retired_;
    std::mutex mutex_;
    Guarded guarded_;
    Locked<Primary> primary_;
    Locked<std::vector<ExtraEncoder>> extras_;
    Locked<Readings> readings_;
};

}  // namespace duvela
