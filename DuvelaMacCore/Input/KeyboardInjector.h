// Turns the phone's keyboard messages (a text to type or one special key) into key events for the
// application that has the keyboard focus while this computer's display is shown on the phone.
//
// Messages arrive on the stream server's queue (handle), pass cheap intake limits and the input
// jam's late test, and are then decided and posted one at a time on the injector's own queue with
// the rules of KeyboardDecider. Every message with an id gets exactly one result back (unless it
// is over the acknowledgement limit); messages without an id get thinned replies in the older
// wording. On request it tells the phone which application would receive the typing.
//
// The engine owns one, built by InputInjectors::make, keeps its target current (setTarget) and
// sets its slots. Three locks (inner state, intake window, target wish) and the jam's lock are
// each held for a few field updates, never two at once; hooks and slots are called outside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "DuvelaCommon/HandlerSlot.h"
#include "DuvelaMacCore/Input/InjectorLane.h"
#include "DuvelaMacCore/Input/InputJamBox.h"
#include "DuvelaMacCore/Input/InputLog.h"
#include "DuvelaMacCore/Input/KeyboardDecider.h"
#include "DuvelaProtocol/KeyboardInputMessage.h"
#include "DuvelaProtocol/KeyboardResultMessage.h"
#include "DuvelaProtocol/KeyboardTargetMessage.h"
#include "Platform/Runtime/Locked.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class KeyboardInjector : public std::enable_shared_from_this<KeyboardInjector> {
  public:
    using Action = KeyboardDecider::Action;

    // The platform hooks; each is thread-safe.
    struct System {
        std::function<std::optional<std::int32_t>()> frontPID;
        std::function<bool()> modifiersHeld;
        std::function<void(const Action&)> post;
        std::function<bool()> permitted;
        std::function<std::optional<KeyboardDecider::FrontApp>()> frontApp;
        std::function<std::optional<double>()> secondsSinceKeyDown;
        std::function<std::optional<double>()> secondsSinceFrontChange;
        std::function<KeyboardDecider::SecureFocus(std::int32_t pid)> secureFocus;
        std::function<std::optional<PointRect>(std::uint32_t displayID)> displayBounds;
        // Present when typing goes to the front process only.
        std::function<void(const Action&, std::int32_t pid)> postToPid;
        std::function<bool()> keyboardGrabbed;
        std::function<std::int32_t()> ownPID;
    };

    struct Reply {
        KeyboardResultMessage message;
        std::uint32_t session = 0;
        bool operator==(const Reply&) const = default;
    };
    struct TargetReply {
        KeyboardTargetMessage message;
        std::uint32_t session = 0;
        bool operator==(const TargetReply&) const = default;
    };

    static constexpr std::int64_t maxQueuedJobs = 8;
    static constexpr std::int64_t limitedAcksPerSecond = 10;
    static constexpr std::uint64_t legacyReplyIntervalNs = 2'000'000'000;

    static std::shared_ptr<KeyboardInjector> make(InputLog log, System system,
                                                  std::shared_ptr<InputJamBox> jam,
                                                  std::shared_ptr<platform::Queue> queue);

    // On the stream server's queue; returns at once.
    void handle(const KeyboardInputMessage& message, std::uint32_t session);
    // Any thread. Without a display id the injector is disabled; every call makes the jobs still
    // waiting answer "off" and stops a running post before its next action.
    void setTarget(std::optional<std::uint32_t> displayID, bool enabled);
    void setTargetWanted(bool wanted, std::uint32_t session);
    // On the injector's queue: one target report, when one is wanted.
    void reportTarget();
    void expectFirstPost();
    // On the injector's queue: the "keyboard" summary of the last period.
    void logSummary();

    static KeyboardTargetMessage targetMessage(
        const std::optional<KeyboardDecider::FrontApp>& front, std::optional<std::int32_t> ownPID);

    HandlerSlot<Reply> onResult;
    HandlerSlot<TargetReply> onTarget;
    HandlerSlot<std::monostate> onFirstPosted;

  private:
    struct Inner {
        KeyboardDecider decider;
        std::optional<std::uint32_t> displayID;
        bool enabled = false;
        std::map<std::string, std::uint64_t, std::less<>> lastResultNs;
        KeyboardDecider::QueueGate gate;
        KeyboardDecider::Intake limitedAcks{0, 0, limitedAcksPerSecond};
        bool awaitingFirstPost = true;
    };
    struct Job {
        std::uint64_t seq = 0;
        std::uint64_t generation = 0;
        KeyboardInputMessage message;
        std::uint32_t session = 0;
        std::uint64_t pressSnapshot = 0;
        std::uint64_t receivedNs = 0;
    };
    struct PostRun {
        bool allPosted = false;
        std::int64_t count = 0;
        std::int64_t units = 0;
        std::optional<KeyboardDecider::Outcome> stop;
    };

    KeyboardInjector(InputLog log, System system, std::shared_ptr<InputJamBox> jam,
                     std::shared_ptr<platform::Queue> queue);

    void limitedAtIntake(const KeyboardInputMessage& message, std::uint32_t session);
    void runJob(Job job, InjectorLane::Done done);
    void decideAndPost(const Job& job, std::uint64_t nowNs);
    PostRun postActions(const std::vector<Action>& actions, std::uint64_t generation,
                        std::optional<std::int32_t> target);
    KeyboardDecider::Context makeContext();
    void reply(KeyboardDecider::Outcome outcome, const KeyboardInputMessage& message,
               std::uint32_t session, std::optional<std::int64_t> postedUnits = std::nullopt);
    void sendTarget();

    std::shared_ptr<InputJamBox> jam_;
    System system_;
    Locked<Inner> inner_;
    Locked<KeyboardDecider::Intake> intake_{
        KeyboardDecider::Intake{0, 0, KeyboardDecider::messagesPerWindow}};
    std::shared_ptr<platform::Queue> queue_;
    std::shared_ptr<InjectorLane> lane_;
    InputLog log_;
    Locked<std::optional<std::uint32_t>> targetWanted_;
};

}  // namespace duvela
