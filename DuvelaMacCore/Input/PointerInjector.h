// Replays the phone's pointer gestures as mouse and scroll-wheel events on the phone's display.
//
// The engine owns one for its whole life and hands it every pointer message on the stream
// server's queue (handle). Two limits apply there (an intake window and the input jam's late
// test); admitted messages move to the injector's own queue, where PointerDecider decides them and
// the results are posted through the platform hooks. It follows the engine's state (target
// display, enabled, session, layout changes, sleep) and, from a once-per-second tick, lets go of
// buttons the phone can no longer release: a release dropped at intake, control traffic silent
// for over 3 s, or a button held over a minute without messages.
//
// Four locks (intake window, inner state, control time, the jam's) are each taken for a few field
// updates and never together; hooks and slots are called outside them, except
// cursorReturnAllowed, which the decider calls while deciding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "DuvelaCommon/HandlerSlot.h"
#include "DuvelaMacCore/Input/InjectorLane.h"
#include "DuvelaMacCore/Input/InputJamBox.h"
#include "DuvelaMacCore/Input/InputLog.h"
#include "DuvelaMacCore/Input/PointerDecider.h"
#include "DuvelaProtocol/PointerEventMessage.h"
#include "Platform/Input/InputService.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class PointerInjector : public std::enable_shared_from_this<PointerInjector> {
  public:
    struct System {
        std::function<bool()> preflight;
        std::function<platform::InputDisplay(platform::DisplayID)> display;
        std::function<std::optional<DisplayPoint>()> cursor;
        std::function<bool()> hardwareButtonDown;
        std::function<bool(DisplayPoint)> cursorReturnAllowed;
        std::function<void(const PointerDecider::Action&)> post;
    };

    struct IntakeWindow {
        std::uint64_t startNs = 0;
        std::int64_t presses = 0;
        std::int64_t moves = 0;
        std::int64_t releases = 0;
        std::int64_t dropped = 0;
        bool droppedRelease = false;
    };

    // The queues it runs on: its own serial queue, and another that times the layout hold even
    // while the pointer queue is busy.
    struct Queues {
        std::shared_ptr<platform::Queue> pointer;
        std::shared_ptr<platform::Queue> global;
    };

    static constexpr std::int64_t intakePresses = 20;
    static constexpr std::int64_t intakeMoves = 250;
    static constexpr std::int64_t intakeReleases = 60;
    static constexpr double controlSilentSeconds = 3.0;
    static constexpr std::uint64_t returnCheckDelayNs = 100'000'000;

    static std::shared_ptr<PointerInjector> make(InputLog log, System system,
                                                 std::shared_ptr<InputJamBox> jam,
                                                 double doubleClickInterval, Queues queues);

    // On the stream server's queue.
    void handle(const PointerEventMessage& message);
    void noteControlHeard(std::uint64_t nowNs);
    // On the caller's thread; true when the answer changed. A rise posts the owed up.
    bool refreshPermission();
    // The answer of the last permission check.
    bool permitted() const;
    void startSession(bool dropExpiresByTime);
    void setMacPointsPerPhonePoint(double value);
    void endLayoutChange();
    // Put on the injector's queue.
    void setTarget(std::optional<platform::DisplayID> displayID, bool enabled);
    void release(std::string reason);
    void setMacAsleep(bool asleep);
    void tick();
    // Raises a layout hold at once and lets go of what is held, behind the messages already
    // queued; `done` gets whether the queue got there within `timeoutSeconds` (it runs on the
    // pointer queue, or on the global one after a time-out). The hold stays until
    // endLayoutChange either way.
    void beginLayoutChange(std::string reason, double timeoutSeconds,
                           std::function<void(bool reachedInTime)> done);

    // A decision said the phone lacks permission.
    HandlerSlot<std::monostate> onDenied;
    // The first posted decision since the session began.
    HandlerSlot<std::monostate> onFirstPosted;
    // A press's report text for the phone ("placed", "stale", "layout_changing", "busy",
    // "limited", "late").
    HandlerSlot<std::string> onPressDropped;

  private:
    struct Inner {
        PointerDecider decider;
        std::optional<platform::DisplayID> displayID;
        bool enabled = false;
        bool permitted = false;
        double macPointsPerPhonePoint = 1.0;
        bool awaitingFirstPost = true;
        bool macAsleep = false;
        std::int64_t layoutChanges = 0;
    };
    struct Pending {
        PointerEventMessage message;
        std::uint64_t seq = 0;  // 0: not a press the jam orders
        std::uint64_t receivedNs = 0;
        std::uint64_t textsBefore = 0;
        std::optional<double> lateAgeMs;
    };

    PointerInjector(InputLog log, System system, std::shared_ptr<InputJamBox> jam,
                    double doubleClickInterval, Queues queues);

    bool admitAtIntake(const PointerEventMessage& message, std::uint64_t nowNs);
    void process(Pending pending, InjectorLane::Done done);
    void decideAndPost(const Pending& pending, std::uint64_t nowNs);
    void recordPress(std::uint64_t seq, std::optional<std::string> text, std::uint64_t receivedNs);
    PointerDecider::Context makeContext();
    void post(const PointerDecider::Result& result);
    // Runs `body` with the inner state and a fresh context on the queue, then posts its result.
    void onQueue(
        std::function<PointerDecider::Result(Inner&, const PointerDecider::Context&)> body);

    System system_;
    Locked<IntakeWindow> intake_;
    Locked<Inner> inner_;
    std::shared_ptr<platform::Queue> queue_;
    std::shared_ptr<InjectorLane> lane_;
    std::shared_ptr<platform::Queue> global_;
    InputLog log_;
    double doubleClickInterval_;
    std::shared_ptr<InputJamBox> jam_;
    Locked<std::optional<std::uint64_t>> controlHeardNs_;
};

}  // namespace duvela
