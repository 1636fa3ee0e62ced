/*
 * Keeps the primary encoder, which is stream 0, and the extra encoders that run beside it at the
 * same size. `rebuildPrimaryIfNeeded` swaps the primary on a new size or a rebuild request and
 * empties the extras; `maintainExtras` drops broken or surplus ones and queues `buildExtras` for
 * those lacking. Building happens without the lock, so `adoptBuiltExtras` checks the state again
 * under it. Rates derive from the primary's configured rate times the network scale, and
 * `appliedRates` holds what was last set. Replaced encoders go to the deferred release list.
 */
#include "DuvelaMacCore/Transport/EncoderSet.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipelineTimes.h"

namespace duvela {

using namespace SenderPipelineTimes;

namespace {

LogFields sizeFields(std::int64_t w, std::int64_t h) {
    return {{"w", w}, {"h", h}};
}

}  // namespace

// The first encoder arrives ready made as generation 0; each successful swap adds one.
EncoderSet::EncoderSet(std::shared_ptr<VideoEncoder> first, MakeEncoder makeEncoder,
                       std::shared_ptr<platform::Queue> releaseQueue,
                       std::shared_ptr<RunLogger> logger, Hooks hooks)
    : makeEncoder_(std::move(makeEncoder)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      retired_(DeferredRelease<VideoEncoder>::make(std::move(releaseQueue))),
      primary_(Primary{std::move(first), 0}) {}

void EncoderSet::log(std::string_view event, LogFields fields) const {
    logger_->log(event, std::move(fields));
}

// ---- Readers and controls ----

std::shared_ptr<VideoEncoder> EncoderSet::primary() const {
    // The caller gets its own shared pointer, so the encoder outlives a swap that happens while it
    // is in use.
    return primary_.read([](const Primary& p) { return p.encoder; });
}

std::int64_t EncoderSet::generation() const {
    return primary_.read([](const Primary& p) { return p.generation; });
}

bool EncoderSet::hasExtra(std::int64_t id) const {
    return extras_.read([&](const std::vector<ExtraEncoder>& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const ExtraEncoder& e) { return e.id == id; });
    });
}

std::int64_t EncoderSet::desiredStreams() const {
    return readings_.read([](const Readings& r) { return r.desiredStreams; });
}

// The count includes the primary, so anything below 2 becomes 1, which means no extras.
void EncoderSet::setDesiredStreams(std::int64_t count) {
    readings_.withLock(
        [&](Readings& r) { r.desiredStreams = count < 2 ? 1 : std::min(count, maxStreams); });
}

double EncoderSet::networkScale() const {
    return readings_.read([](const Readings& r) { return r.networkScale; });
}

bool EncoderSet::setNetworkScale(double factor) {
    const double s = std::min(std::max(factor, 0.05), 1.0);
    return readings_.withLock([&](Readings& r) { return std::exchange(r.networkScale, s) != s; });
}

std::map<std::int64_t, std::int64_t> EncoderSet::appliedRates() const {
    return readings_.read([](const Readings& r) { return r.appliedRates; });
}

// True from the third failed resize on; a successful swap, or a check that finds the size
// unchanged, clears the count.
bool EncoderSet::resizeKeepsFailing() const {
    return readings_.read([](const Readings& r) { return r.resizeFailures > 2; });
}

void EncoderSet::requestRebuild() {
    readings_.withLock([](Readings& r) { r.rebuild.requested += 1; });
}

bool EncoderSet::rebuildOutstanding() const {
    return readings_.read([](const Readings& r) { return r.rebuild.outstanding(); });
}

void EncoderSet::noteSent(std::int64_t stream) {
    readings_.withLock([&](Readings& r) { r.sentByStream[stream] += 1; });
}

std::map<std::int64_t, std::int64_t> EncoderSet::weights() const {
    return readings_.read([](const Readings& r) { return r.sentByStream; });
}

// Reads and clears in one locked step, so that no `noteSent` falls between the two and gets lost.
std::map<std::int64_t, std::int64_t> EncoderSet::takeWeights() {
    return readings_.withLock([](Readings& r) { return std::exchange(r.sentByStream, {}); });
}

// ---- Rates ----

std::int64_t EncoderSet::scaledBitRate(std::int64_t base, std::int64_t width, std::int64_t height) {
    // The area factor is held between 1 and 2: 2560 × 1600 gives about 1.277, so a base of
    // 20,000,000 becomes about 25,500,000. A picture below the reference area keeps the base.
    const double area = static_cast<double>(width * height) / 3'208'272.0;
    return static_cast<std::int64_t>(static_cast<double>(base) *
                                     std::min(std::max(area, 1.0), 2.0));
}

std::int64_t EncoderSet::primaryRate(const VideoEncoder& encoder) const {
    return static_cast<std::int64_t>(static_cast<double>(encoder.config().averageBitRate) *
                                     networkScale());
}

// These two statuses justify a rebuild after a single error; with others it takes 30 in a row.
bool EncoderSet::isRebuildStatus(std::int32_t status) {
    return status == -12903 || status == -12912;
}

// Gives the primary the full rate back, instead of its share, once it was chosen 30 times in a row
// while extras exist. The test is for equality, so each streak gets one attempt.
void EncoderSet::primaryChosen(bool primary, std::size_t encoders) {
    guarded_.primaryStreak = primary ? guarded_.primaryStreak + 1 : 0;
    if (!primary || guarded_.primaryStreak != 30 || encoders < 2) return;
    const auto encoder = this->primary();
    const std::int64_t rate = primaryRate(*encoder);
    // A change of less than a tenth is skipped: from 10,000,000 to 10,900,000 is 0.09, so the old
    // rate stays. Check and record share one locked step, while the encoder is called after it, so
    // readers do not wait for the encoder.
    const bool apply = readings_.withLock([&](Readings& r) {
        auto it = r.appliedRates.find(0);
        if (it != r.appliedRates.end() && it->second > 0 &&
            std::abs(static_cast<double>(rate - it->second)) / static_cast<double>(it->second) <
                0.1) {
            return false;
        }
        r.appliedRates[0] = rate;
        return true;
    });
    if (apply) encoder->setBitRate(rate);
}

// Shares the total by weight, but gives each stream at least half of an even share. A total of
// 12,000,000 with weights 6, 2 and 0 has a floor of 2,000,000 and yields 9,000,000, 3,000,000 and
// 2,000,000, so the sum may exceed the total.
std::map<std::int64_t, std::int64_t> EncoderSet::splitRates(
    std::int64_t total, const std::vector<std::int64_t>& streams,
    const std::map<std::int64_t, std::int64_t>& weights) {
    std::map<std::int64_t, std::int64_t> rates;
    if (streams.empty()) return rates;
    const auto n = static_cast<std::int64_t>(streams.size());
    const std::int64_t floor = total / (2 * std::max<std::int64_t>(n, 1));
    std::int64_t sum = 0;
    for (auto s : streams) {
        auto it = weights.find(s);
        if (it != weights.end()) sum += it->second;
    }
    for (auto s : streams) {
        double share = 0;
        if (sum > 0) {
            auto it = weights.find(s);
            share = it == weights.end()
                        ? 0.0
                        : static_cast<double>(it->second) / static_cast<double>(sum);
        } else {
            // With nothing sent yet, the first stream takes the whole total and the others get the
            // floor.
            share = s == streams.front() ? 1.0 : 0.0;
        }
        rates[s] = std::max(static_cast<std::int64_t>(share * static_cast<double>(total)), floor);
    }
    return rates;
}

// A tolerance of zero or less skips only an identical rate; 0.1 also skips changes of less than a
// tenth. A stream with no recorded rate is set in either case.
void EncoderSet::applyRates(const std::map<std::int64_t, std::int64_t>& weights, double tolerance) {
    const std::vector<ExtraEncoder> list = extras_.get();
    const auto encoder = primary();
    const std::int64_t total = primaryRate(*encoder);
    // Stream 0 goes in first because `splitRates` gives the first stream the total when there are
    // no weights.
    std::vector<std::int64_t> streams{0};
    for (const auto& e : list) streams.push_back(e.stream);
    const auto split = splitRates(total, streams, weights);
    // Half of an even share, the same amount as the floor in `splitRates`.
    const std::int64_t fallback = total / (2 * (static_cast<std::int64_t>(list.size()) + 1));

    auto apply = [&](VideoEncoder& target, std::int64_t stream, std::int64_t rate) {
        const bool change = readings_.withLock([&](Readings& r) {
            auto it = r.appliedRates.find(stream);
            if (it != r.appliedRates.end() && it->second > 0) {
                const double stored = static_cast<double>(it->second);
                if (tolerance <= 0
                        ? it->second == rate
                        : std::abs(static_cast<double>(rate) - stored) / stored < tolerance) {
                    return false;
                }
            }
            r.appliedRates[stream] = rate;
            return true;
        });
        if (change) target.setBitRate(rate);
    };
    auto rateOf = [&](std::int64_t stream, std::int64_t otherwise) {
        auto it = split.find(stream);
        return it == split.end() ? otherwise : it->second;
    };
    apply(*encoder, 0, rateOf(0, total));
    for (const auto& e : list) apply(*e.encoder, e.stream, rateOf(e.stream, fallback));
}

// ---- The primary ----

bool EncoderSet::shouldRebuildForErrors(std::int64_t errors, std::optional<std::int32_t> lastError,
                                        std::optional<std::uint64_t> lastErrorRebuildNs,
                                        std::uint64_t nowNs) {
    // Thirty errors in a row ask for a rebuild whatever the status and however recent the last one
    // was. Fewer need a rebuild status and at least 1.5 seconds since the last rebuild for errors.
    if (errors <= 0) return false;
    if (errors >= 30) return true;
    if (!lastError) return false;
    if (lastErrorRebuildNs && elapsedNs(nowNs, *lastErrorRebuildNs) < 1'500'000'000) return false;
    return isRebuildStatus(*lastError);
}

// Returns true only when a new primary is in place. It reads and writes `guarded_` without taking
// the lock itself, so the caller has to hold it.
bool EncoderSet::rebuildPrimaryIfNeeded(std::int64_t width, std::int64_t height) {
    if (!makeEncoder_) return false;
    const Primary slot = primary_.get();
    const auto& old = slot.encoder;
    const std::uint64_t now = HostClock::nowNs();

    const std::int64_t errors = old->consecutiveErrors();
    const std::optional<std::int32_t> lastError = old->lastError();
    // Errors become an ordinary rebuild request, which outlives a failed make and is tried again
    // later. While a request is outstanding, no second one is added or logged.
    if (shouldRebuildForErrors(errors, lastError, guarded_.lastErrorRebuildNs, now) &&
        !rebuildOutstanding()) {
        guarded_.lastErrorRebuildNs = now;
        log("encoder_rebuild_after_errors",
            {{"errors", errors}, {"status", lastError ? JSONValue(*lastError) : JSONValue()}});
        requestRebuild();
    }

    // Taken before the new encoder is made: this copy decides which requests the swap may mark as
    // done.
    const RebuildRequests requests = readings_.read([](const Readings& r) { return r.rebuild; });
    const bool resize = old->config().width != width || old->config().height != height;
    if (!resize) {
        readings_.withLock([](Readings& r) { r.resizeFailures = 0; });
        if (!requests.outstanding()) return false;
    }
    // After a failed make the next try waits two seconds. The check stands before `endSession`, so
    // a size change during the wait does not end the running sessions.
    if (auto failed = guarded_.lastSwapFailureNs;
        failed && elapsedNs(now, *failed) <= 1'999'999'999)
        return false;

    // Codecs of a size the frames no longer have go before the new one opens: side by side,
    // each with its reference frames and look-ahead, they would be the stream's memory peak, and
    // what they still owe is of no use at the new size. A rebuild at the same size keeps the old
    // one until the new one is made, so that a failed make leaves the stream running.
    if (resize) {
        old->endSession();
        for (const auto& e : extras_.get()) e.encoder->endSession();
    }
    const std::uint64_t t0 = HostClock::nowNs();
    auto made = makeEncoder_(width, height);
    const double createMs = ms(elapsedNs(HostClock::nowNs(), t0));
    if (!made) {
        guarded_.lastSwapFailureNs = now;
        if (resize) {
            // The ended encoders take no more frames, at this size or another: the next try
            // makes a new one whatever the size.
            replaceExtras({});
            if (!rebuildOutstanding()) requestRebuild();
        }
        // Only failed resizes count towards `resizeKeepsFailing`; a failed rebuild at the same
        // size logs 0.
        std::int64_t failures = 0;
        if (resize) failures = readings_.withLock([](Readings& r) { return ++r.resizeFailures; });
        log("encoder_swap_failed", {{"w", width},
                                    {"h", height},
                                    {"error", made.error().description()},
                                    {"resize_failures", failures}});
        return false;
    }
    std::shared_ptr<VideoEncoder> fresh = *made;
    guarded_.lastSwapFailureNs = std::nullopt;
    const std::int64_t generation = slot.generation + 1;
    // Attached before it is published, so that `primary()` does not hand out a new encoder that is
    // not attached yet.
    hooks_.attachPrimary(fresh, generation);
    primary_.set(Primary{fresh, generation});

    const double s = networkScale();
    double scaled = s;
    const std::int64_t oldRate = old->config().averageBitRate;
    const std::int64_t newRate = fresh->config().averageBitRate;
    // Keeps the sent rate when the configured rate grows: 30,000,000 at 0.8 sends 24,000,000, so
    // at 40,000,000 the scale becomes 0.6. The last `min` keeps a high floor from raising the
    // scale.
    if (s < 0.999999 && oldRate >= 1 && oldRate < newRate) {
        const double n = static_cast<double>(newRate);
        const double floor = std::min(std::max(5'000'000.0 / n, 0.05), 0.25);
        const double candidate = std::max(floor, static_cast<double>(oldRate) * s / n);
        scaled = std::min(s, candidate);
    }
    // The recorded rates belong to the replaced encoders. If they stayed, `applyRates` could take
    // a matching rate as already set and skip the new encoder.
    readings_.withLock([&](Readings& r) {
        r.resizeFailures = 0;
        r.appliedRates = {};
        if (scaled != s) r.networkScale = scaled;
    });
    if (scaled != s) log("network_rate_rescaled", {{"scale", scaled}, {"why", "encoder_swapped"}});
    // At a scale of 1 the configured rate is already the wanted one, so nothing is set.
    if (scaled < 1.0) {
        const std::int64_t rate = primaryRate(*fresh);
        readings_.withLock([&](Readings& r) { r.appliedRates[0] = rate; });
        fresh->setBitRate(rate);
    }
    // The number of desired streams stays as it is, so `maintainExtras` can fill the list again at
    // the new size.
    replaceExtras({});
    // Closes only the requests seen at the start. One that arrived while the encoder was being
    // made keeps `requested` ahead of `completed`, so it is not lost.
    readings_.withLock([&](Readings& r) {
        r.rebuild.completed = std::max(r.rebuild.completed, requests.requested);
    });
    log("encoder_swapped",
        {{"from", JSONValue(sizeFields(old->config().width, old->config().height))},
         {"to", JSONValue(sizeFields(width, height))},
         {"create_ms", createMs},
         {"generation", generation}});
    hooks_.primarySwapped(fresh, createMs);
    // Handed over last, since the log entry and this function's reads of the old configuration
    // still need it.
    retired_->add({old});
    return true;
}

// ---- Extras ----

void EncoderSet::dropExtras() {
    // The wish is lowered as well, because otherwise the next `maintainExtras` would ask for the
    // extras again.
    setDesiredStreams(1);
    replaceExtras({});
}

// Brings the extras closer to the desired count in one pass: it keeps the usable ones, drops the
// rest at once and leaves the making of new ones to the extras queue.
void EncoderSet::maintainExtras(std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) return;
    const std::int64_t wanted = desiredStreams() - 1;
    const std::vector<ExtraEncoder> current = extras_.get();
    std::vector<ExtraEncoder> usable;
    const bool sameSize = std::all_of(current.begin(), current.end(), [&](const ExtraEncoder& e) {
        return e.encoder->config().width == w && e.encoder->config().height == h;
    });
    // One extra of another size is enough to give up the whole list.
    if (sameSize) usable = current;

    const std::uint64_t now = HostClock::nowNs();
    const auto lastRebuild = guarded_.lastExtraErrorRebuildNs;
    // Decided once for the pass, so that several extras with a rebuild status are replaced
    // together. An extra with 30 errors does not need it.
    const bool statusRuleOpen = !lastRebuild || elapsedNs(now, *lastRebuild) >= 1'500'000'000;
    std::vector<ExtraEncoder> broken;
    for (const auto& e : usable) {
        const std::int64_t errors = e.encoder->consecutiveErrors();
        const auto status = e.encoder->lastError();
        if (errors >= 30 || (errors >= 1 && status && isRebuildStatus(*status) && statusRuleOpen)) {
            broken.push_back(e);
        }
    }
    if (!broken.empty()) {
        guarded_.lastExtraErrorRebuildNs = now;
        JSONValue::Array streams, errors;
        for (const auto& e : broken) {
            streams.emplace_back(e.stream);
            errors.emplace_back(e.encoder->consecutiveErrors());
        }
        log("encoder_extra_rebuild_after_errors",
            {{"streams", std::move(streams)}, {"errors", std::move(errors)}});
        hooks_.extrasBroken(static_cast<std::int64_t>(broken.size()));
        std::erase_if(usable, [&](const ExtraEncoder& e) {
            return std::any_of(broken.begin(), broken.end(),
                               [&](const ExtraEncoder& b) { return b.id == e.id; });
        });
    }

    // The desired count minus the primary; surplus extras leave from the end of the list, so the
    // longest-standing ones stay.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0));
    if (usable.size() > keep) usable.resize(keep);
    // Comparing sizes is enough, since `usable` only loses entries of `current`. Installing the
    // shorter list also sets the rates anew for the streams that remain.
    if (usable.size() != current.size())
        installExtras(usable, static_cast<std::int64_t>(current.size()) + 1, w, h, std::nullopt);

    if (static_cast<std::int64_t>(usable.size()) >= wanted) return;
    if (auto failedAt = guarded_.lastExtraFailureNs) {
        // The wait doubles with each failure: 2 seconds after the first, 4 after the second, and
        // 64 from the sixth on.
        const std::int64_t failures = guarded_.extraFailures;
        const std::uint64_t backoff =
            2'000'000'000ULL << std::min<std::int64_t>(std::max<std::int64_t>(failures - 1, 0), 5);
        if (elapsedNs(now, *failedAt) < backoff) return;
    }
    // Allows one build at a time. Each way out of `buildExtras` has to clear the flag, or no
    // extras would be asked for again.
    if (std::exchange(guarded_.extrasBuilding, true)) return;
    const std::int64_t missing = wanted - static_cast<std::int64_t>(usable.size());
    hooks_.onExtrasQueue([missing, w, h](EncoderSet& set) { set.buildExtras(missing, w, h); });
}

// Makes the encoders with no lock taken here, so the stream need not wait for their creation; the
// lock is taken only to record the outcome and adopt them.
void EncoderSet::buildExtras(std::int64_t count, std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) {
        auto held = lock();
        guarded_.extrasBuilding = false;
        return;
    }
    const std::uint64_t t0 = HostClock::nowNs();
    std::vector<std::shared_ptr<VideoEncoder>> built;
    std::optional<EncoderError> failure;
    for (std::int64_t i = 0; i < count; ++i) {
        auto made = makeEncoder_(w, h);
        if (!made) {
            failure = made.error();
            // The first failure ends the loop, but the encoders made before it are still offered
            // for adoption.
            break;
        }
        built.push_back(*made);
    }
    const double createMs = ms(elapsedNs(HostClock::nowNs(), t0));
    {
        auto held = lock();
        // A partly successful build counts as a failure too, so the wait before the next try
        // grows.
        if (failure) {
            guarded_.lastExtraFailureNs = HostClock::nowNs();
            const std::int64_t failures = ++guarded_.extraFailures;
            log("encoder_extra_failed",
                {{"w", w}, {"h", h}, {"failures", failures}, {"error", failure->description()}});
        } else if (!built.empty()) {
            guarded_.extraFailures = 0;
        }
        adoptBuiltExtras(w, h, std::move(built), createMs);
    }
    // Stands after the block, so the lock taken there is already released.
    flushRetired();
}

// The size and the desired count may have changed during the build, so both are read again. The
// caller must hold the lock.
void EncoderSet::adoptBuiltExtras(std::int64_t w, std::int64_t h,
                                  std::vector<std::shared_ptr<VideoEncoder>> built,
                                  double createMs) {
    const auto encoder = primary();
    const std::vector<ExtraEncoder> current = extras_.get();
    const std::int64_t desired = desiredStreams();
    auto fits = [&](const VideoEncoder& e) {
        return e.config().width == w && e.config().height == h;
    };
    const bool sizesMatch =
        fits(*encoder) && std::all_of(current.begin(), current.end(),
                                      [&](const ExtraEncoder& e) { return fits(*e.encoder); });
    if (sizesMatch) {
        // With three streams desired and one extra present, 3 - 1 - 1 leaves room for one, so of
        // two built encoders one is adopted.
        const auto room = static_cast<std::size_t>(
            std::max<std::int64_t>(desired - static_cast<std::int64_t>(current.size()) - 1, 0));
        const std::size_t adopt = std::min(built.size(), room);
        if (adopt > 0) {
            std::vector<ExtraEncoder> list = current;
            for (std::size_t i = 0; i < adopt; ++i) {
                // Ids count up and are not reused, whereas stream numbers are, so `hasExtra` can
                // tell an extra from a later one on the same stream.
                const std::int64_t id = ++guarded_.nextExtraID;
                std::int64_t stream = static_cast<std::int64_t>(list.size()) + 1;
                // Takes the lowest free number: with streams 1 and 3 in use, the new extra becomes
                // 2.
                for (std::int64_t candidate = 1; candidate <= 3; ++candidate) {
                    if (std::none_of(list.begin(), list.end(), [&](const ExtraEncoder& e) {
                            return e.stream == candidate;
                        })) {
                        stream = candidate;
                        break;
                    }
                }
                // Attached before `installExtras` puts the list into use.
                hooks_.attachExtra(built[i], stream, id);
                list.push_back(ExtraEncoder{built[i], stream, id});
                hooks_.extraAdded(stream);
            }
            installExtras(std::move(list), static_cast<std::int64_t>(current.size()) + 1, w, h,
                          createMs);
        }
    }
    // Cleared also when nothing fitted, so that the next `maintainExtras` can ask for a build at
    // the current size.
    guarded_.extrasBuilding = false;
}

void EncoderSet::installExtras(std::vector<ExtraEncoder> list, std::int64_t previousStreams,
                               std::int64_t w, std::int64_t h, std::optional<double> createMs) {
    const auto n = static_cast<std::int64_t>(list.size());
    replaceExtras(list);
    const auto encoder = primary();
    const std::int64_t rate = primaryRate(*encoder);
    // Extras start at half of an even share: with a primary rate of 12,000,000 and two extras each
    // gets 2,000,000, while the primary keeps the full rate until `applyRates` splits it.
    const std::int64_t extraRate = rate / (2 * (n + 1));
    const std::int32_t status = encoder->setBitRate(rate);
    std::map<std::int64_t, std::int64_t> applied{{0, rate}};
    for (const auto& e : list) {
        e.encoder->setBitRate(extraRate);
        applied[e.stream] = extraRate;
    }
    // Replaces the whole map, so a stream that left keeps no entry that a later extra with the
    // same number would be compared with.
    readings_.withLock([&](Readings& r) { r.appliedRates = std::move(applied); });
    log("encoder_streams", {{"from", previousStreams},
                            {"to", n + 1},
                            {"w", w},
                            {"h", h},
                            {"bitrate_primary", rate},
                            {"bitrate_extra", extraRate},
                            {"set_status", status},
                            {"create_ms", createMs ? JSONValue(*createMs) : JSONValue()}});
}

// Swaps the list in one step, then retires the encoders that are not in the new one. They are
// matched by pointer, so one that appears in both lists stays in use. The others wait in
// `retired_` instead of being destroyed here.
void EncoderSet::replaceExtras(std::vector<ExtraEncoder> list) {
    std::vector<ExtraEncoder> old = extras_.exchange(list);
    std::vector<std::shared_ptr<VideoEncoder>> leaving;
    for (auto& e : old) {
        const bool stays = std::any_of(list.begin(), list.end(), [&](const ExtraEncoder& n) {
            return n.encoder == e.encoder;
        });
        if (!stays) leaving.push_back(std::move(e.encoder));
    }
    if (!leaving.empty()) retired_->add(std::move(leaving));
}

}  // namespace duvela
