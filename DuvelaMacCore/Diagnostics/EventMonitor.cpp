/*
 * Registers for display and session signals and passes each on to one handler as a MonitorEvent.
 * Display changes are logged on whichever thread reports them and then posted to the main queue;
 * session signals are logged and handed over directly inside the observer call. The callbacks hold
 * weak references, so a registration does not keep the monitor alive, and destruction ends in
 * stop(). The reconfiguration token doubles as the started flag, which makes repeated start() and
 * stop() calls harmless.
 */
#include "DuvelaMacCore/Diagnostics/EventMonitor.h"

#include <array>
#include <utility>

namespace duvela {

// start() logs session signals under these names; a display change goes to the log as
// "cg_reconfiguration" instead.
std::string_view MonitorEvent::logName() const {
    switch (kind) {
        case Kind::displayReconfigured:
            return "display_reconfigured";
        case Kind::willSleep:
            return "will_sleep";
        case Kind::didWake:
            return "did_wake";
        case Kind::screensDidSleep:
            return "screens_did_sleep";
        case Kind::screensDidWake:
            return "screens_did_wake";
        case Kind::screenParametersChanged:
            return "screen_parameters_changed";
        case Kind::sessionResignActive:
            return "session_resign_active";
        case Kind::sessionBecomeActive:
            return "session_become_active";
    }
    return "";
}

namespace DisplayChangeFlags {

std::vector<std::string> names(std::uint32_t flags) {
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 11> table = {{
        {0x1, "begin"},
        {0x2, "moved"},
        {0x4, "setMain"},
        {0x8, "setMode"},
        {0x10, "add"},
        {0x20, "remove"},
        {0x100, "enabled"},
        {0x200, "disabled"},
        {0x400, "mirror"},
        {0x800, "unMirror"},
        {0x1000, "desktopShapeChanged"},
    }};
    std::vector<std::string> result;
    // Flags 0x12 give "moved" and "add". Bits without a row are dropped here, which is why the log
    // also carries the raw number.
    for (const auto& [bit, name] : table)
        if ((flags & bit) == bit) result.emplace_back(name);
    return result;
}

}  // namespace DisplayChangeFlags

std::shared_ptr<EventMonitor> EventMonitor::create(
    std::shared_ptr<RunLogger> logger, Handler onEvent,
    std::shared_ptr<platform::DisplaySystem> displays,
    std::shared_ptr<platform::SessionEvents> session,
    std::shared_ptr<platform::MainQueue> mainQueue) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because start() takes a weak reference to the monitor itself.
    return std::shared_ptr<EventMonitor>(new EventMonitor(std::move(logger), std::move(onEvent),
                                                          std::move(displays), std::move(session),
                                                          std::move(mainQueue)));
}

// A missing logger is replaced by a disabled one, so logger_ is used without a test. The session
// may be null; the displays, the main queue and the handler are used untested and must be present.
EventMonitor::EventMonitor(std::shared_ptr<RunLogger> logger, Handler onEvent,
                           std::shared_ptr<platform::DisplaySystem> displays,
                           std::shared_ptr<platform::SessionEvents> session,
                           std::shared_ptr<platform::MainQueue> mainQueue)
    : logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      onEvent_(std::move(onEvent)),
      displays_(std::move(displays)),
      session_(std::move(session)),
      mainQueue_(std::move(mainQueue)) {}

EventMonitor::~EventMonitor() {
    stop();
}

void EventMonitor::start() {
    if (isStarted()) return;
    mainThread_ = std::this_thread::get_id();
    // A strong reference inside the stored callback would keep the monitor alive while registered,
    // and the destructor that unregisters it would not run.
    std::weak_ptr<EventMonitor> weak = weak_from_this();
    std::weak_ptr<RunLogger> weakLogger = logger_;
    std::weak_ptr<platform::MainQueue> weakQueue = mainQueue_;
    // Copied so that the callback can compare threads without touching the monitor from a foreign
    // thread.
    const auto mainThread = mainThread_;
    // The display service may call from any thread: log here, deliver on the main queue.
    reconfigurationToken_ = displays_->addReconfigurationCallback([weak, weakLogger, weakQueue,
                                                                   mainThread](
                                                                      platform::DisplayID id,
                                                                      std::uint32_t flags) {
        auto names = DisplayChangeFlags::names(flags);
        // The names are copied into the log entry first, because the post below moves them away.
        if (auto logger = weakLogger.lock()) {
            JSONValue::Array nameValues(names.begin(), names.end());
            logger->log("cg_reconfiguration",
                        {{"display", id},
                         {"flags", JSONValue(std::move(nameValues))},
                         {"raw_flags", flags},
                         {"main_thread", std::this_thread::get_id() == mainThread}});
        }
        auto queue = weakQueue.lock();
        // With the main queue gone the change has been logged but is not delivered.
        if (!queue) return;
        queue->post([weak, id, names = std::move(names)] {
            // The monitor may be destroyed between post and delivery; the event is then dropped.
            // One posted before stop() still reaches the handler while the monitor lives.
            if (auto monitor = weak.lock())
                monitor->onEvent_(MonitorEvent{MonitorEvent::Kind::displayReconfigured, id, names});
        });
    });
    // Without a session source the monitor reports display changes alone and still counts as
    // started.
    if (!session_) return;
    using SE = platform::SessionEvent;
    using K = MonitorEvent::Kind;
    static constexpr std::array<std::pair<SE, K>, 7> observed = {{
        {SE::willSleep, K::willSleep},
        {SE::didWake, K::didWake},
        {SE::screensDidSleep, K::screensDidSleep},
        {SE::screensDidWake, K::screensDidWake},
        {SE::sessionResignActive, K::sessionResignActive},
        {SE::sessionBecomeActive, K::sessionBecomeActive},
        {SE::screenParametersChanged, K::screenParametersChanged},
    }};
    for (const auto& [source, kind] : observed) {
        observers_.push_back(session_->addObserver(source, [weak, kind = kind] {
            auto monitor = weak.lock();
            if (!monitor) return;
            MonitorEvent event{kind, 0, {}};
            monitor->logger_->log(event.logName());
            monitor->onEvent_(event);
        }));
    }
}

// Clears the token and the observer list, so a second call finds nothing to remove and start() can
// register anew.
void EventMonitor::stop() {
    if (reconfigurationToken_) {
        displays_->removeReconfigurationCallback(*reconfigurationToken_);
        reconfigurationToken_.reset();
    }
    if (session_)
        for (auto token : observers_) session_->removeObserver(token);
    observers_.clear();
}

}  // namespace duvela
