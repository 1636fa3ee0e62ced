// The phone's bounded buffer of receiver events: repeats of one event merge into a count, the
// oldest entries give way beyond the limit, and a drain reports how many were dropped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "DuvelaProtocol/ReceiverEventMessage.h"

namespace duvela {

class EventBacklog {
  public:
    static constexpr std::string_view droppedEventName = "events_dropped";
    // Names whose events each stay an entry of their own.
    static constexpr std::string_view unmergedNames[] = {"problem_mark"};

    struct Entry {
        ReceiverEventMessage event;
        std::int64_t count = 1;
        bool operator==(const Entry&) const = default;
    };

    explicit EventBacklog(std::int64_t limit);

    // Merges into the newest entry when both are the same name without `ms`; otherwise appends,
    // dropping (and counting) the oldest entry beyond the limit.
    void add(ReceiverEventMessage event);
    // The events to send, with a leading "events_dropped" when any were dropped; empties the
    // backlog.
    std::vector<ReceiverEventMessage> drain();
    bool isEmpty() const { return items_.empty() && dropped_ == 0; }

    std::int64_t limit() const { return limit_; }
    const std::vector<Entry>& items() const { return items_; }
    std::int64_t dropped() const { return dropped_; }

  private:
    std::int64_t limit_;
    std::vector<Entry> items_;
    std::int64_t dropped_ = 0;
};

}  // namespace duvela
