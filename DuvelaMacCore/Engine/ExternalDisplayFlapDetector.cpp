/*
 * Counts how often displays are added within a sliding time window and signals once when the count
 * reaches a threshold, which points to a display that keeps dropping out and returning. The caller
 * feeds each display change to record and, when it returns true, can take the log fields from the
 * same state. The file also holds the one text by which a removed virtual display is recognised as
 * a failure.
 */
#include "DuvelaMacCore/Engine/ExternalDisplayFlapDetector.h"

#include <algorithm>

namespace duvela {

namespace {

bool has(std::span<const std::string> flags, std::string_view name) {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

}  // namespace

// A threshold below 1 becomes 1, so a single counted add is the least that can alert.
ExternalDisplayFlapDetector::ExternalDisplayFlapDetector(std::int64_t threshold, double windowS,
                                                         double wakeGraceS)
    : threshold_(std::max<std::int64_t>(threshold, 1)),
      windowS_(windowS),
      wakeGraceS_(wakeGraceS) {}

bool ExternalDisplayFlapDetector::record(std::uint32_t displayID,
                                         std::span<const std::string> flags, double nowS) {
    // Only a completed add counts; a change still flagged as beginning is ignored, so one add is
    // not counted twice.
    if (!has(flags, "add") || has(flags, "begin")) return false;
    // Adds shortly after a wake are expected and not counted. A time earlier than the wake does
    // not fall under the grace.
    if (lastWakeS_ && nowS >= *lastWakeS_ && nowS - *lastWakeS_ < wakeGraceS_) return false;
    times_.push_back(nowS);
    std::erase_if(times_, [&](double t) { return nowS - t > windowS_; });
    if (std::find(ids_.begin(), ids_.end(), displayID) == ids_.end()) ids_.push_back(displayID);
    // Drops the oldest ids first, which bounds the list; a display seen again keeps its old place.
    if (ids_.size() > maxIDs) ids_.erase(ids_.begin(), ids_.end() - maxIDs);
    if (static_cast<std::int64_t>(times_.size()) < threshold_) return false;
    // With a threshold of 3 and a window of 60 s, adds at 0, 10 and 20 alert at 20. One at 30 is
    // counted but silent, and one at 80 alerts again, because 20, 30 and 80 all lie in the window.
    if (lastAlertS_ && nowS - *lastAlertS_ < windowS_) return false;
    lastAlertS_ = nowS;
    return true;
}

// The last wake is kept, so a grace period in progress still holds after a reset.
void ExternalDisplayFlapDetector::reset() {
    times_.clear();
    ids_.clear();
    lastAlertS_.reset();
}

LogFields ExternalDisplayFlapDetector::alertFields(double refreshHz,
                                                   std::span<const DisplayInfo> online) const {
    JSONValue::Array ids;
    for (auto id : ids_) ids.emplace_back(id);
    JSONValue::Array displays;
    for (const auto& info : online) displays.push_back(info.redactedLogFields());
    return {
        {"count", static_cast<std::int64_t>(times_.size())},
        {"window_s", windowS_},
        {"hz", refreshHz},
        {"ids", std::move(ids)},
        {"online", std::move(displays)},
    };
}

const std::string& ExternalDisplayFlapDetector::noticeText() {
    static const std::string text = "iPhone 用の画面が、X サーバーから取り除かれました";
    return text;
}

bool ExternalDisplayFlapDetector::isRemovalNotice(EngineFailure::Kind kind,
                                                  std::string_view detail) {
    // The kind alone is not enough, as other display failures share it; the text must match
    // exactly, so both sides take it from noticeText.
    return kind == EngineFailure::Kind::display && detail == noticeText();
}

EngineFailure ExternalDisplayFlapDetector::removalFailure() {
    return {EngineFailure::Kind::display, noticeText()};
}

}  // namespace duvela
