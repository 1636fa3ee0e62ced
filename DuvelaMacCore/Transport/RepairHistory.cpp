/*
 * Keeps the datagrams of recent frames under one lock and serves them again on request. keep files
 * each frame and marks it as the last one sent; answer looks a frame up for a NACK, and tail picks
 * a few fragments of the newest frame. A tail resend goes through armTail, then claimTail in the
 * handler, with tailWaitNs giving the rest of the wait counted from noteHandedOver.
 */
#include "DuvelaMacCore/Transport/RepairHistory.h"

#include <numeric>
#include <utility>

#include "DuvelaBase/ElapsedTime.h"

namespace duvela {

namespace {
constexpr std::uint64_t millisecondNs = 1'000'000;
}  // namespace

RepairHistory::~RepairHistory() {
    std::lock_guard lock(mutex_);
    tailTimer_.cancel();
}

void RepairHistory::keep(std::uint32_t seq, SharedDatagrams datagrams, std::uint64_t nowNs) {
    std::lock_guard lock(mutex_);
    frames_[seq] = std::move(datagrams);
    order_.push_back(seq);
    // The 121st frame pushes out the oldest, and a NACK for that one is then answered tooOld.
    if (static_cast<std::int64_t>(order_.size()) > limit) {
        frames_.erase(order_.front());
        order_.pop_front();
    }
    lastSent_ = LastSent{seq, nowNs};
}

RepairHistory::NackAnswer RepairHistory::answer(std::uint32_t seq,
                                                const std::vector<std::uint16_t>& missing,
                                                std::uint16_t attempt, std::uint64_t nowNs) {
    std::lock_guard lock(mutex_);
    auto record = answered_.find(seq);
    // A later attempt gets through even within 10 ms, unless it carries the recorded number. A
    // repeat leaves the record's time alone, so steady repeats can't silence a fragment for longer
    // than 10 ms.
    if (record != answered_.end() && elapsedNs(nowNs, record->second.atNs) < 10 * millisecondNs &&
        record->second.missing == missing && (attempt == 0 || record->second.attempt == attempt)) {
        return {NackAnswer::Kind::repeat, nullptr};
    }
    answered_[seq] = RetransmitRecord{nowNs, attempt, missing};
    // Only records about a second old or more go, so a burst can hold the map above 240 for a
    // while.
    if (answered_.size() > 240) {
        std::erase_if(answered_, [&](const auto& entry) {
            return elapsedNs(nowNs, entry.second.atNs) > 999'999'999;
        });
    }
    auto kept = frames_.find(seq);
    if (kept == frames_.end()) return {NackAnswer::Kind::tooOld, nullptr};
    if (missing.empty()) return {NackAnswer::Kind::answered, kept->second};
    const auto& all = *kept->second;
    auto picked = std::make_shared<std::vector<Bytes>>();
    // Indices past the end of the frame are skipped, so the answer can be an empty list.
    for (auto index : missing)
        if (index < all.size()) picked->push_back(all[index]);
    return {NackAnswer::Kind::answered, std::move(picked)};
}

std::vector<std::size_t> RepairHistory::tailIndices(std::int64_t count, int attempt) {
    std::vector<std::size_t> indices;
    if (count <= 0) return indices;
    const auto n = static_cast<std::size_t>(count);
    if (n <= 16) {
        indices.resize(n);
        std::iota(indices.begin(), indices.end(), std::size_t{0});
    } else if (attempt <= 0) {
        indices = {0, n - 1};
    } else {
        // At least 17 fragments here, so the pairs never overlap: for 17, attempt 0 gives 0 and
        // 16, attempt 1 gives 1 and 15.
        indices = {1, n - 2};
    }
    return indices;
}

SharedDatagrams RepairHistory::tail(int attempt, std::uint64_t nowNs) const {
    std::lock_guard lock(mutex_);
    if (!lastSent_) return nullptr;
    if (attempt <= 0 &&
        elapsedNs(nowNs, lastSent_->atNs) + 20 * millisecondNs < 150 * millisecondNs)
        return nullptr;
    auto kept = frames_.find(lastSent_->seq);
    if (kept == frames_.end()) return nullptr;
    const auto& all = *kept->second;
    auto picked = std::make_shared<std::vector<Bytes>>();
    for (auto i : tailIndices(static_cast<std::int64_t>(all.size()), attempt))
        picked->push_back(all[i]);
    if (picked->empty()) return nullptr;
    return picked;
}

void RepairHistory::armTail(platform::Queue& queue, int attempt, std::uint64_t delayNs,
                            std::function<void(std::uint64_t arming)> fire) {
    std::lock_guard lock(mutex_);
    if (tailWaiting_) return;
    tailTimer_.cancel();
    // A handler already on its way when the timer is replaced carries an older number, and
    // claimTail turns it down.
    const std::uint64_t arming = ++tailArming_;
    tailWaiting_ = attempt <= 0;
    tailTimer_ = queue.postAfter(delayNs, [fire = std::move(fire), arming] { fire(arming); });
}

bool RepairHistory::claimTail(std::uint64_t arming) {
    std::lock_guard lock(mutex_);
    if (tailArming_ != arming) return false;
    // Moving the number on keeps the same arming from being claimed twice.
    ++tailArming_;
    tailWaiting_ = false;
    return true;
}

void RepairHistory::noteHandedOver(std::uint64_t nowNs) {
    std::lock_guard lock(mutex_);
    handedOverNs_ = nowNs;
}

std::uint64_t RepairHistory::tailWaitNs(std::uint64_t nowNs, std::uint64_t delayNs) const {
    std::lock_guard lock(mutex_);
    if (!handedOverNs_) return 0;
    const std::uint64_t age = elapsedNs(nowNs, *handedOverNs_);
    // Handed over 40 ms ago with a delay of 150 ms leaves 110 ms to wait.
    return age >= delayNs ? 0 : delayNs - age;
}

}  // namespace duvela
