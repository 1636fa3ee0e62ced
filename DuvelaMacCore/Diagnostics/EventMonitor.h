// Gathers the system signals the engine reacts to while it accepts phones: display
// reconfigurations (a display added, removed, moved, switched mode) and sleep, wake, screen and
// session switches. Each becomes one MonitorEvent, is logged, and is delivered on the main queue
// to the one handler given at creation. Made and started by the engine on the main thread; a
// started monitor stops itself when it is destroyed, so no registration outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DuvelaCommon/RunLogger.h"
#include "Platform/Display/DisplaySystem.h"
#include "Platform/Display/SessionEvents.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

struct MonitorEvent {
    enum class Kind {
        displayReconfigured,
        willSleep,
        didWake,
        screensDidSleep,
        screensDidWake,
        screenParametersChanged,
        sessionResignActive,
        sessionBecomeActive,
    };
    Kind kind = Kind::displayReconfigured;
    std::uint32_t displayID = 0;     // displayReconfigured only
    std::vector<std::string> flags;  // displayReconfigured only

    std::string_view logName() const;
    bool operator==(const MonitorEvent&) const = default;
};

namespace DisplayChangeFlags {
// The names of the set flags, in table order.
std::vector<std::string> names(std::uint32_t flags);
}  // namespace DisplayChangeFlags

class EventMonitor : public std::enable_shared_from_this<EventMonitor> {
  public:
    using Handler = std::function<void(const MonitorEvent&)>;

    static std::shared_ptr<EventMonitor> create(std::shared_ptr<RunLogger> logger, Handler onEvent,
                                                std::shared_ptr<platform::DisplaySystem> displays,
                                                std::shared_ptr<platform::SessionEvents> session,
                                                std::shared_ptr<platform::MainQueue> mainQueue);
    ~EventMonitor();
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    void start();
    void stop();
    bool isStarted() const { return reconfigurationToken_.has_value(); }

  private:
    EventMonitor(std::shared_ptr<RunLogger> logger, Handler onEvent,
                 std::shared_ptr<platform::DisplaySystem> displays,
                 std::shared_ptr<platform::SessionEvents> session,
                 std::shared_ptr<platform::MainQueue> mainQueue);

    std::shared_ptr<RunLogger> logger_;
    Handler onEvent_;
    std::shared_ptr<platform::DisplaySystem> displays_;
    std::shared_ptr<platform::SessionEvents> session_;
    std::shared_ptr<platform::MainQueue> mainQueue_;
    std::optional<std::uint64_t> reconfigurationToken_;
    std::vector<std::uint64_t> observers_;
    std::thread::id mainThread_;
};

}  // namespace duvela
