/*
 * Collects events between drains, counting repeats instead of storing them. Only the newest entry
 * is a merge candidate, so A, B, A stays three entries and order is preserved.
 */
#include "DuvelaProtocol/EventBacklog.h"

#include <fmt/format.h>

#include <algorithm>

namespace duvela {

EventBacklog::EventBacklog(std::int64_t limit) : limit_(std::max<std::int64_t>(limit, 1)) {}

void EventBacklog::add(ReceiverEventMessage event) {
    if (!items_.empty()) {
        Entry& newest = items_.back();
        const bool unmerged = std::ranges::find(unmergedNames, std::string_view(event.name)) !=
                              std::end(unmergedNames);
        if (newest.event.name == event.name && !newest.event.ms && !event.ms && !unmerged) {
            // The later event replaces the earlier one, so its detail is the one that survives.
            newest.event = std::move(event);
            newest.count += 1;
            return;
        }
    }
    items_.push_back({std::move(event), 1});
    if (static_cast<std::int64_t>(items_.size()) > limit_) {
        // Adds the merged count, not 1: losing an entry that stands for five events reports five.
        dropped_ += items_.front().count;
        items_.erase(items_.begin());
    }
}

std::vector<ReceiverEventMessage> EventBacklog::drain() {
    std::vector<ReceiverEventMessage> out;
    out.reserve(items_.size() + 1);
    if (dropped_ >= 1)
        out.push_back({std::string(droppedEventName), std::nullopt, fmt::format("{}", dropped_)});
    for (Entry& entry : items_) {
        if (entry.count > 1) {
            // Three repeats with detail "x" read "x ×3"; without detail, "×3".
            const std::string prefix = entry.event.detail ? *entry.event.detail + " " : "";
            entry.event.detail = fmt::format("{}\u00D7{}", prefix, entry.count);
        }
        out.push_back(std::move(entry.event));
    }
    items_.clear();
    dropped_ = 0;
    return out;
}

}  // namespace duvela
