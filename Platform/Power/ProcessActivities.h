// Activities the process holds while it works for the user: while a phone is being prepared or
// streamed to, the machine must not fall asleep for idleness; while it streams with the keep-awake
// setting on, its displays must not blank. An activity lasts as long as its object.
//
// A backend that cannot hold a kind of activity here (no logind, no X screen-saver extension)
// says why and hands out activities that hold nothing: the caller goes on without them.
// LinuxProcessActivities holds them through logind and the X server; RecordingProcessActivities
// records what a test's engine began and ended. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duvela::platform {

enum class ActivityKind {
    // Latency-critical work the user started: the machine stays awake.
    streaming,
    // The displays neither blank nor sleep.
    displayAwake,
};

class ProcessActivity {
  public:
    virtual ~ProcessActivity() = default;
    // Whether the system holds the activity; false when the backend could not.
    virtual bool held() const = 0;
};

class ProcessActivities {
  public:
    virtual ~ProcessActivities() = default;
    // `reason` is the text the system may show for it.
    virtual std::unique_ptr<ProcessActivity> begin(ActivityKind kind, std::string_view reason) = 0;
    // Why activities of this kind cannot be held here; none when they can.
    virtual std::optional<std::string> unavailableReason(ActivityKind kind) const = 0;
};

// Records every begin and end, in order; holds whatever a test says it can.
class RecordingProcessActivities final : public ProcessActivities {
  public:
    struct Event {
        ActivityKind kind;
        bool began;  // false: ended
        std::string reason;
        friend bool operator==(const Event&, const Event&) = default;
    };

    std::unique_ptr<ProcessActivity> begin(ActivityKind kind, std::string_view reason) override {
        log_->push_back({kind, true, std::string(reason)});
        return std::make_unique<Recorded>(log_, kind, std::string(reason),
                                          !unavailable(kind).has_value());
    }
    std::optional<std::string> unavailableReason(ActivityKind kind) const override {
        return unavailable(kind);
    }

    const std::vector<Event>& events() const { return *log_; }
    // Activities begun and not yet ended, of one kind.
    int holding(ActivityKind kind) const {
        int n = 0;
        for (const auto& e : *log_)
            if (e.kind == kind) n += e.began ? 1 : -1;
        return n;
    }

    std::optional<std::string> streamingUnavailable;
    std::optional<std::string> displayAwakeUnavailable;

  private:
    std::optional<std::string> unavailable(ActivityKind kind) const {
        return kind == ActivityKind::streaming ? streamingUnavailable : displayAwakeUnavailable;
    }

    class Recorded final : public ProcessActivity {
      public:
        Recorded(std::shared_ptr<std::vector<Event>> log, ActivityKind kind, std::string reason,
                 bool held)
            : log_(std::move(log)), kind_(kind), reason_(std::move(reason)), held_(held) {}
        ~Recorded() override { log_->push_back({kind_, false, reason_}); }
        bool held() const override { return held_; }

      private:
        std::shared_ptr<std::vector<Event>> log_;
        ActivityKind kind_;
        std::string reason_;
        bool held_;
    };

    std::shared_ptr<std::vector<Event>> log_ = std::make_shared<std::vector<Event>>();
};

}  // namespace duvela::platform
