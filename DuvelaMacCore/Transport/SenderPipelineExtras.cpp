// SenderPipeline: the extra encoders (streams 1 to 3), built on the extras queue, adopted,
// retired and rebuilt after errors, and the split of the bit rate among the streams.
#include <algorithm>
#include <cmath>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Transport/SenderPipeline.h"
#include "DuvelaMacCore/Transport/SenderPipelineTimes.h"

namespace duvela {

using namespace SenderPipelineTimes;

// ---- Extra encoders and rates ----

void SenderPipeline::setDesiredStreams(std::int64_t count) {
    // Counts include the primary, so 0 or a negative count becomes 1, meaning no extras.
    desiredStreams_.set(count < 2 ? 1 : std::min(count, maxStreams));
}

void SenderPipeline::dropExtras() {
    // Lowered before the list is emptied: a build still under way then finds no room when it comes
    // to adopt (1 wanted, 0 extras, 1 primary leaves 0).
    desiredStreams_.set(1);
    {
        std::lock_guard lock(encodeLock_);
        replaceExtras({});
    }
    retiredEncoders_->flush();
}

// Brings the extras in line with the wanted count and the picture size w by h. It drops misfits,
// failing encoders and surplus ones at once, but only posts the creation of new ones, which
// buildExtras does on the extras queue.
void SenderPipeline::maintainExtras(std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) return;
    const std::int64_t wanted = desiredStreams_.get() - 1;
    const std::vector<ExtraEncoder> current = extras_.get();
    std::vector<ExtraEncoder> usable;
    // One extra of another size discards them all, since usable then stays empty.
    const bool sameSize = std::all_of(current.begin(), current.end(), [&](const ExtraEncoder& e) {
        return e.encoder->config().width == w && e.encoder->config().height == h;
    });
    if (sameSize) usable = current;

    const std::uint64_t now = HostClock::nowNs();
    const auto lastRebuild = lastExtraErrorRebuildNs_.get();
    // Opens the quick rule below at most once every 1.5 s, so an encoder that fails again right
    // after its rebuild doesn't cause one rebuild after another.
    const bool statusRuleOpen = !lastRebuild || elapsedNs(now, *lastRebuild) >= 1'500'000'000;
    std::vector<ExtraEncoder> broken;
    for (const auto& e : usable) {
        const std::int64_t errors = e.encoder->consecutiveErrors();
        const auto status = e.encoder->lastError();
        // Thirty errors in a row condemn an encoder whatever their status. A single error is
        // enough when its status calls for a rebuild and the quick rule is open; five errors of
        // another status leave it in place.
        if (errors >= 30 || (errors >= 1 && status && isRebuildStatus(*status) && statusRuleOpen)) {
            broken.push_back(e);
        }
    }
    if (!broken.empty()) {
        lastExtraErrorRebuildNs_.set(now);
        JSONValue::Array streams, errors;
        for (const auto& e : broken) {
            streams.emplace_back(e.stream);
            errors.emplace_back(e.encoder->consecutiveErrors());
        }
        log("encoder_extra_rebuild_after_errors",
            {{"streams", std::move(streams)}, {"errors", std::move(errors)}});
        window_.withLock(
            [&](SenderSecond& s) { s.extraRebuilds += static_cast<std::int64_t>(broken.size()); });
        std::erase_if(usable, [&](const ExtraEncoder& e) {
            return std::any_of(broken.begin(), broken.end(),
                               [&](const ExtraEncoder& b) { return b.id == e.id; });
        });
    }

    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0));
    // Trimming takes from the end, so the extras adopted first stay.
    if (usable.size() > keep) usable.resize(keep);
    // usable only ever loses entries from current, so equal sizes mean an unchanged list and
    // nothing to install. No creation time is passed, as nothing was built here.
    if (usable.size() != current.size())
        installExtras(usable, static_cast<std::int64_t>(current.size()) + 1, w, h, std::nullopt);

    if (static_cast<std::int64_t>(usable.size()) >= wanted) return;
    if (auto failedAt = lastExtraFailureNs_.get()) {
        const std::int64_t failures = extraFailures_.get();
        // The wait doubles with each failure in a row: 2 s after the first, 4 s after the second,
        // and 64 s from the sixth on, where the shift is capped at 5.
        const std::uint64_t backoff =
            2'000'000'000ULL << std::min<std::int64_t>(std::max<std::int64_t>(failures - 1, 0), 5);
        if (elapsedNs(now, *failedAt) < backoff) return;
    }
    // The exchange returns the earlier value, so only one build is queued or running at a time.
    // The flag stays up until the build ends in adoptBuiltExtras or finds no factory.
    if (extrasBuilding_.exchange(true)) return;
    const std::int64_t missing = wanted - static_cast<std::int64_t>(usable.size());
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    extrasQueue_->post([weak, missing, w, h] {
        if (auto self = weak.lock()) self->buildExtras(missing, w, h);
    });
}

void SenderPipeline::buildExtras(std::int64_t count, std::int64_t w, std::int64_t h) {
    if (!makeEncoder_) {
        extrasBuilding_.set(false);
        return;
    }
    // Encoders are created without the encode lock, so frames can go on being submitted however
    // long this takes.
    const std::uint64_t t0 = HostClock::nowNs();
    std::vector<std::shared_ptr<VideoEncoder>> built;
    std::optional<EncoderError> failure;
    for (std::int64_t i = 0; i < count; ++i) {
        auto made = makeEncoder_(w, h);
        if (!made) {
            failure = made.error();
            break;
        }
        built.push_back(*made);
    }
    // Encoders made before the failure are still handed on for adoption below; the failure only
    // counts towards the backoff in maintainExtras.
    if (failure) {
        lastExtraFailureNs_.set(HostClock::nowNs());
        const std::int64_t failures = extraFailures_.withLock([](std::int64_t& n) { return ++n; });
        log("encoder_extra_failed",
            {{"w", w}, {"h", h}, {"failures", failures}, {"error", failure->description()}});
    } else if (!built.empty()) {
        extraFailures_.set(0);
    }
    // One time for the whole batch, not for each encoder.
    const double createMs = ms(elapsedNs(HostClock::nowNs(), t0));
    {
        std::lock_guard lock(encodeLock_);
        adoptBuiltExtras(w, h, std::move(built), createMs);
    }
    retiredEncoders_->flush();
}

void SenderPipeline::adoptBuiltExtras(std::int64_t w, std::int64_t h,
                                      std::vector<std::shared_ptr<VideoEncoder>> built,
                                      double createMs) {
    // Everything is read afresh under the lock, because the size, the list and the wanted count
    // may have changed while the encoders were being made. If the primary or an extra no longer
    // has the size built for, none is adopted.
    const auto primary = currentEncoder();
    const std::vector<ExtraEncoder> current = extras_.get();
    const std::int64_t desired = desiredStreams_.get();
    auto fits = [&](const VideoEncoder& e) {
        return e.config().width == w && e.config().height == h;
    };
    const bool sizesMatch =
        fits(*primary) && std::all_of(current.begin(), current.end(),
                                      [&](const ExtraEncoder& e) { return fits(*e.encoder); });
    if (sizesMatch) {
        // The primary takes one place: with 4 wanted and 1 extra present there is room for 2, so
        // of 3 built only 2 are adopted.
        const auto room = static_cast<std::size_t>(
            std::max<std::int64_t>(desired - static_cast<std::int64_t>(current.size()) - 1, 0));
        const std::size_t adopt = std::min(built.size(), room);
        if (adopt > 0) {
            std::vector<ExtraEncoder> list = current;
            for (std::size_t i = 0; i < adopt; ++i) {
                // Ids only count up, so an encoder that takes over a stream number is still told
                // apart from the one that had it before.
                const std::int64_t id = nextExtraID_.withLock([](std::int64_t& n) { return ++n; });
                std::int64_t stream = static_cast<std::int64_t>(list.size()) + 1;
                // Takes the lowest free stream number: with streams 1 and 3 in use, the new one
                // becomes 2.
                for (std::int64_t candidate = 1; candidate <= 3; ++candidate) {
                    if (std::none_of(list.begin(), list.end(), [&](const ExtraEncoder& e) {
                            return e.stream == candidate;
                        })) {
                        stream = candidate;
                        break;
                    }
                }
                // Callbacks are set before the encoder is listed. That is harmless, because they
                // ignore anything whose id isn't in extras_ yet.
                attachExtra(built[i], stream, id);
                list.push_back(ExtraEncoder{built[i], stream, id});
                // The new encoder shares no history with the others, so its stream has to begin
                // with a key frame.
                keyPending_.withLock([&](auto& p) { p.insert(stream); });
            }
            installExtras(std::move(list), static_cast<std::int64_t>(current.size()) + 1, w, h,
                          createMs);
        }
    }
    // Cleared whether or not anything was adopted; otherwise maintainExtras would never queue
    // another build.
    extrasBuilding_.set(false);
}

void SenderPipeline::attachExtra(const std::shared_ptr<VideoEncoder>& encoder, std::int64_t stream,
                                 std::int64_t id) {
    std::weak_ptr<SenderPipeline> weak = weak_from_this();
    // Looks the id up at the moment of each callback, so output that arrives after an extra has
    // left the list is discarded, even if its stream number has a new owner.
    auto present = [](SenderPipeline& self, std::int64_t id) {
        return self.extras_.read([&](const std::vector<ExtraEncoder>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const ExtraEncoder& e) { return e.id == id; });
        });
    };
    encoder->setOnEncoded([weak, stream, id, present](EncodedFrame frame) {
        auto self = weak.lock();
        if (self && present(*self, id)) self->handleEncoded(std::move(frame), stream);
    });
    encoder->setOnDropped([weak, stream, id, present](const VideoEncoder::DroppedFrame& frame) {
        auto self = weak.lock();
        if (self && present(*self, id)) self->handleDropped(frame, stream);
    });
}

// Swaps the list in and gives all streams starting rates until applyRates has weights to go by.
// The primary keeps the full rate, and each extra gets the same share that splitRates uses as its
// floor: at 12,000,000 with two extras, 2,000,000 each.
void SenderPipeline::installExtras(std::vector<ExtraEncoder> list, std::int64_t previousStreams,
                                   std::int64_t w, std::int64_t h, std::optional<double> createMs) {
    const auto n = static_cast<std::int64_t>(list.size());
    replaceExtras(list);
    const auto primary = currentEncoder();
    const std::int64_t rate = primaryRate(*primary);
    const std::int64_t extraRate = rate / (2 * (n + 1));
    const std::int32_t status = primary->setBitRate(rate);
    std::map<std::int64_t, std::int64_t> applied{{0, rate}};
    for (const auto& e : list) {
        e.encoder->setBitRate(extraRate);
        applied[e.stream] = extraRate;
    }
    // Replaces the whole map, so no rate of a departed stream is left for applyRates to compare
    // with.
    appliedRates_.set(std::move(applied));
    log("encoder_streams", {{"from", previousStreams},
                            {"to", n + 1},
                            {"w", w},
                            {"h", h},
                            {"bitrate_primary", rate},
                            {"bitrate_extra", extraRate},
                            {"set_status", status},
                            {"create_ms", createMs ? JSONValue(*createMs) : JSONValue()}});
}

void SenderPipeline::replaceExtras(std::vector<ExtraEncoder> list) {
    // Encoders are compared by pointer, and those not in the new list are handed to
    // retiredEncoders_ rather than let go here, where the encode lock may be held. dropExtras and
    // buildExtras flush them once they have released it.
    std::vector<ExtraEncoder> old = extras_.exchange(list);
    std::vector<std::shared_ptr<VideoEncoder>> leaving;
    for (auto& e : old) {
        const bool stays = std::any_of(list.begin(), list.end(), [&](const ExtraEncoder& n) {
            return n.encoder == e.encoder;
        });
        if (!stays) leaving.push_back(std::move(e.encoder));
    }
    if (!leaving.empty()) retiredEncoders_->add(std::move(leaving));
}

// Shares the total by weight, but no stream falls below half an even share, so the sum can exceed
// the total. For 12,000,000 and weights 6, 1 and 1, the shares are 9,000,000 and twice 1,500,000;
// the floor of 2,000,000 lifts the last two.
std::map<std::int64_t, std::int64_t> SenderPipeline::splitRates(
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
            // Without any weight the first stream gets the whole total and the rest the floor,
            // which matches what installExtras sets.
            share = s == streams.front() ? 1.0 : 0.0;
        }
        rates[s] = std::max(static_cast<std::int64_t>(share * static_cast<double>(total)), floor);
    }
    return rates;
}

// `tolerance` 0 sets every rate that differs; 0.1 leaves rates within 10 % of the stored one.
void SenderPipeline::applyRates(const std::map<std::int64_t, std::int64_t>& weights,
                                double tolerance) {
    const std::vector<ExtraEncoder> list = extras_.get();
    const auto primary = currentEncoder();
    const std::int64_t total = primaryRate(*primary);
    // Stream 0 goes first because splitRates favours the front of the list when there are no
    // weights.
    std::vector<std::int64_t> streams{0};
    for (const auto& e : list) streams.push_back(e.stream);
    const auto split = splitRates(total, streams, weights);
    const std::int64_t fallback = total / (2 * (static_cast<std::int64_t>(list.size()) + 1));

    auto apply = [&](VideoEncoder& encoder, std::int64_t stream, std::int64_t rate) {
        const bool change = appliedRates_.withLock([&](auto& applied) {
            auto it = applied.find(stream);
            // A stored rate of 0 counts as none, which also keeps the division below from dividing
            // by zero.
            if (it != applied.end() && it->second > 0) {
                const double stored = static_cast<double>(it->second);
                // With 2,000,000 stored and a tolerance of 0.1, a new rate of 2,150,000 is 7.5 %
                // off and ignored, while 2,300,000 is set. The stored rate stays as it was when a
                // change is ignored, so slow drift adds up until it crosses the limit.
                if (tolerance <= 0
                        ? it->second == rate
                        : std::abs(static_cast<double>(rate) - stored) / stored < tolerance) {
                    return false;
                }
            }
            applied[stream] = rate;
            return true;
        });
        // Called after the box is released, so appliedRates_ isn't held while the encoder takes
        // its new rate.
        if (change) encoder.setBitRate(rate);
    };
    auto rateOf = [&](std::int64_t stream, std::int64_t otherwise) {
        auto it = split.find(stream);
        return it == split.end() ? otherwise : it->second;
    };
    apply(*primary, 0, rateOf(0, total));
    for (const auto& e : list) apply(*e.encoder, e.stream, rateOf(e.stream, fallback));
}

}  // namespace duvela
