/*
 * Pointer messages pass through three stages: handle judges and counts them on the caller's
 * thread, process applies the decider's own limit on the lane, and decideAndPost decides and
 * posts. State changes that must stay in order with the messages go through the same lane. Queued
 * work holds only a weak pointer, so it does not keep the injector alive. Decisions are made under
 * inner_, and their results are posted after it is let go.
 */
#include "DuvelaMacCore/Input/PointerInjector.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaProtocol/InputFreshness.h"

namespace duvela {

namespace {

using Verdict = InputJam::Verdict;

std::optional<double> ageMs(const PointerEventMessage& m, std::uint64_t nowNs) {
    return InputFreshness::ageMs(m.sentAtMacMs, nowNs);
}

}  // namespace

std::shared_ptr<PointerInjector> PointerInjector::make(InputLog log, System system,
                                                       std::shared_ptr<InputJamBox> jam,
                                                       double doubleClickInterval, Queues queues) {
    return std::shared_ptr<PointerInjector>(new PointerInjector(
        std::move(log), std::move(system), std::move(jam), doubleClickInterval, std::move(queues)));
}

// A missing global queue falls back to the pointer queue; the layout time-out then runs there too
// and cannot overtake work that blocks it.
PointerInjector::PointerInjector(InputLog log, System system, std::shared_ptr<InputJamBox> jam,
                                 double doubleClickInterval, Queues queues)
    : system_(std::move(system)),
      queue_(queues.pointer),
      lane_(InjectorLane::make(queues.pointer)),
      global_(queues.global ? queues.global : queues.pointer),
      log_(std::move(log)),
      doubleClickInterval_(doubleClickInterval),
      jam_(std::move(jam)) {
    inner_.withLock([&](Inner& inner) { inner.permitted = system_.preflight(); });
}

void PointerInjector::handle(const PointerEventMessage& message) {
    const std::uint64_t now = HostClock::nowNs();
    const bool jamPress = InputJam::isPress(message);
    const bool release = PointerDecider::isRelease(message);
    struct Intake {
        Verdict verdict;
        std::uint64_t seq = 0;
        std::uint64_t textsBefore = 0;
        bool inWindow = false;
    };
    // One hold of the jam's lock covers the verdict, the press number and the count of texts
    // handed so far, so the three describe the same moment. The number stays 0 for anything but a
    // press, and process relies on that.
    const Intake in = jam_->withJam([&](InputJam& jam) {
        Intake i{jam.pointerVerdict(message, now)};
        if (jamPress) i.seq = jam.handPress();
        i.textsBefore = jam.textsHanded;
        if (i.verdict == Verdict::onTime) i.inWindow = jam.inLateWindow(message);
        return i;
    });

    // A release goes on even when late, because dropping it could leave a button held; other late
    // messages end here and do not use up the intake window.
    if (in.verdict != Verdict::onTime && !release) {
        inner_.withLock([&](Inner& inner) {
            inner.decider.noteLate(ageMs(message, now), in.verdict == Verdict::sameJam);
        });
        if (jamPress) {
            recordPress(in.seq, "late", now);
            onPressDropped.fire("late");
        }
        return;
    }

    std::optional<double> lateAgeMs;
    // An age goes along only for a release that is either on time but within the jam's late
    // window, or late and stale by its own timestamp.
    if (release && in.verdict == Verdict::onTime && in.inWindow)
        lateAgeMs = ageMs(message, now);
    else if (release && in.verdict == Verdict::late &&
             InputFreshness::isStale(message.sentAtMacMs, message.clockErrorMs, now))
        lateAgeMs = ageMs(message, now);

    if (!admitAtIntake(message, now)) {
        if (jamPress) {
            recordPress(in.seq, "limited", now);
            onPressDropped.fire("limited");
        }
        return;
    }
    Pending pending{message, in.seq, now, in.textsBefore, lateAgeMs};
    lane_->submit([weak = weak_from_this(), pending = std::move(pending)](InjectorLane::Done done) {
        if (auto self = weak.lock())
            self->process(pending, std::move(done));
        else
            done();
    });
}

bool PointerInjector::admitAtIntake(const PointerEventMessage& message, std::uint64_t nowNs) {
    return intake_.withLock([&](IntakeWindow& w) {
        // The window starts anew with the first message a full second or more after its start.
        // dropped and droppedRelease are left alone, since tick collects them on its own schedule.
        if (elapsedNs(nowNs, w.startNs) >= 1'000'000'000) {
            w.startNs = nowNs;
            w.presses = w.moves = w.releases = 0;
        }
        bool admitted;
        if (PointerDecider::isPress(message)) {
            // Refused messages count too: in one window the 20th press passes and the 21st is
            // refused, with moves and releases counted apart.
            admitted = ++w.presses <= intakePresses;
        } else if (PointerDecider::isRelease(message)) {
            admitted = ++w.releases <= intakeReleases;
            // The flag makes the next tick let go of everything held, in place of the release
            // refused here.
            if (!admitted) w.droppedRelease = true;
        } else {
            admitted = ++w.moves <= intakeMoves;
        }
        if (!admitted) w.dropped += 1;
        return admitted;
    });
}

void PointerInjector::recordPress(std::uint64_t seq, std::optional<std::string> text,
                                  std::uint64_t receivedNs) {
    jam_->withJam([&](InputJam& jam) { jam.recordPress(seq, std::move(text), receivedNs); });
}

// The time read here serves both the limit and the decision, so a press that waits for texts is
// still decided as of before the wait.
void PointerInjector::process(Pending pending, InjectorLane::Done done) {
    const std::uint64_t now = HostClock::nowNs();
    const bool admitted =
        inner_.withLock([&](Inner& inner) { return inner.decider.admit(pending.message, now); });
    if (!admitted) {
        if (pending.seq != 0) {
            recordPress(pending.seq, "limited", pending.receivedNs);
            onPressDropped.fire("limited");
        }
        return done();
    }
    if (pending.seq == 0) {
        decideAndPost(pending, now);
        return done();
    }
    // A press waits until the texts typed before it are done.
    const std::uint64_t textsBefore = pending.textsBefore;
    // done travels with the callback, so the lane entry stays open until the press is decided.
    // After a time-out the press is still decided, with only a log line added. textsBefore is
    // copied out beforehand because the capture moves pending away and argument order is not
    // fixed.
    jam_->waitForTexts(textsBefore, InputJam::waitSeconds, queue_,
                       [weak = weak_from_this(), pending = std::move(pending), now,
                        done = std::move(done)](bool reached) {
                           if (auto self = weak.lock()) {
                               if (!reached)
                                   self->log_("pointer_text_wait_timeout", {{"after_s", 1.0}});
                               self->decideAndPost(pending, now);
                           }
                           done();
                       });
}

// The context is gathered before the lock is taken, since makeContext takes inner_ itself. Actions
// are posted before the press is recorded, and a press with no report text is recorded without
// firing the slot.
void PointerInjector::decideAndPost(const Pending& pending, std::uint64_t nowNs) {
    const PointerDecider::Context context = makeContext();
    const auto result = inner_.withLock([&](Inner& inner) {
        return inner.decider.decide(pending.message, nowNs, context, pending.lateAgeMs,
                                    doubleClickInterval_);
    });
    post(result);
    if (pending.seq != 0) {
        auto text = result.pressReport();
        recordPress(pending.seq, text, pending.receivedNs);
        if (text) onPressDropped.fire(*text);
    }
    if (result.countsAsDenied) onDenied.fire({});
    if (result.outcome == PointerDecider::Outcome::posted) {
        const bool first = inner_.withLock(
            [](Inner& inner) { return std::exchange(inner.awaitingFirstPost, false); });
        if (first) onFirstPosted.fire({});
    }
}

PointerDecider::Context PointerInjector::makeContext() {
    PointerDecider::Context context;
    // State is copied under the lock and the system is asked after it. Without a target display,
    // bounds and modePixelSize keep their defaults.
    const auto display = inner_.withLock([&](Inner& inner) {
        context.enabled = inner.enabled;
        context.permitted = inner.permitted;
        context.macPointsPerPhonePoint = inner.macPointsPerPhonePoint;
        context.layoutChanging = inner.layoutChanges > 0;
        return inner.displayID;
    });
    if (display) {
        const auto facts = system_.display(*display);
        context.bounds = facts.bounds;
        context.modePixelSize = facts.modePixelSize;
    }
    context.cursor = system_.cursor();
    context.hardwareButtonDown = system_.hardwareButtonDown();
    // Passed on as a function, not an answer: the decider calls it while inner_ is held, so it
    // must not call back into methods that take that lock.
    context.cursorReturnAllowed = system_.cursorReturnAllowed;
    return context;
}

void PointerInjector::post(const PointerDecider::Result& result) {
    for (const auto& action : result.actions) system_.post(action);
    if (result.log) log_(result.logEvent, *result.log);
    if (!result.returnTarget) return;
    // Logs how far the cursor ended up from its target: (103, 204) against (100, 200) gives 5
    // points. after_ms is written out by hand, so it must change together with returnCheckDelayNs.
    queue_->postAfter(returnCheckDelayNs, [weak = weak_from_this(), target = *result.returnTarget] {
        auto self = weak.lock();
        if (!self) return;
        const auto cursor = self->system_.cursor();
        if (!cursor) return;
        const double off = std::hypot(cursor->x - target.x, cursor->y - target.y);
        self->log_("pointer_return_check", {{"off_pt", std::round(off)}, {"after_ms", 100.0}});
    });
}

// The context is gathered when the lane reaches this work, not when it was asked for, so body sees
// the state left by earlier messages.
void PointerInjector::onQueue(
    std::function<PointerDecider::Result(Inner&, const PointerDecider::Context&)> body) {
    lane_->submitPlain([weak = weak_from_this(), body = std::move(body)] {
        auto self = weak.lock();
        if (!self) return;
        const auto context = self->makeContext();
        const auto result =
            self->inner_.withLock([&](Inner& inner) { return body(inner, context); });
        self->post(result);
    });
}

bool PointerInjector::refreshPermission() {
    const bool now = system_.preflight();
    // Storing and reading in one step lets only one of several callers see a given rise. A loss of
    // permission is just stored.
    const bool was =
        inner_.withLock([&](Inner& inner) { return std::exchange(inner.permitted, now); });
    if (now && !was)
        onQueue([](Inner& inner, const PointerDecider::Context& context) {
            return inner.decider.releasePendingUp(context);
        });
    return now != was;
}

bool PointerInjector::permitted() const {
    return inner_.read([](const Inner& inner) { return inner.permitted; });
}

void PointerInjector::startSession(bool dropExpiresByTime) {
    inner_.withLock([](Inner& inner) { inner.awaitingFirstPost = true; });
    jam_->withJam([&](InputJam& jam) { jam.reset(dropExpiresByTime); });
    // With no time stored, tick cannot find control silent until control is heard in the new
    // session.
    controlHeardNs_.set(std::nullopt);
}

void PointerInjector::setMacPointsPerPhonePoint(double value) {
    if (!std::isfinite(value) || value <= 0) return;
    inner_.withLock([&](Inner& inner) { inner.macPointsPerPhonePoint = value; });
}

void PointerInjector::noteControlHeard(std::uint64_t nowNs) {
    controlHeardNs_.set(nowNs);
}

void PointerInjector::setTarget(std::optional<platform::DisplayID> displayID, bool enabled) {
    lane_->submitPlain([weak = weak_from_this(), displayID, enabled] {
        auto self = weak.lock();
        if (!self) return;
        const bool disabledNow = self->inner_.withLock([&](Inner& inner) {
            const bool was = inner.enabled;
            inner.displayID = displayID;
            inner.enabled = enabled && displayID.has_value();
            return was && !inner.enabled;
        });
        // Held buttons are let go only on a change from enabled to disabled; a switch between two
        // displays while enabled releases nothing here.
        if (!disabledNow) return;
        const auto context = self->makeContext();
        const auto result = self->inner_.withLock([&](Inner& inner) {
            return inner.decider.release("disabled", true, inner.macAsleep, context);
        });
        self->post(result);
    });
}

void PointerInjector::release(std::string reason) {
    onQueue([reason = std::move(reason)](Inner& inner, const PointerDecider::Context& context) {
        return inner.decider.release(reason, true, inner.macAsleep, context);
    });
}

void PointerInjector::setMacAsleep(bool asleep) {
    lane_->submitPlain([weak = weak_from_this(), asleep] {
        auto self = weak.lock();
        if (!self) return;
        const bool woke = self->inner_.withLock(
            [&](Inner& inner) { return std::exchange(inner.macAsleep, asleep) && !asleep; });
        if (!woke) return;
        const auto context = self->makeContext();
        const auto result = self->inner_.withLock(
            [&](Inner& inner) { return inner.decider.returnDeferred(context); });
        self->post(result);
    });
}

void PointerInjector::beginLayoutChange(std::string reason, double timeoutSeconds,
                                        std::function<void(bool)> done) {
    // Raised on the caller's thread, so messages still queued are already decided with
    // layoutChanging set. It is a count, so of two overlapping changes the first end leaves it at
    // 1.
    inner_.withLock([](Inner& inner) { inner.layoutChanges += 1; });
    struct Once {
        std::atomic<bool> claimed{false};
        std::function<void(bool)> done;
        void resume(bool reached) {
            // The lane and the timer may run on different queues at once; the atomic exchange lets
            // just one of them call done.
            if (!claimed.exchange(true) && done) done(reached);
        }
    };
    auto once = std::make_shared<Once>();
    once->done = std::move(done);
    lane_->submitPlain([weak = weak_from_this(), reason, once] {
        if (auto self = weak.lock()) {
            const auto context = self->makeContext();
            const auto result = self->inner_.withLock([&](Inner& inner) {
                return inner.decider.releaseAll(reason, context, inner.macAsleep);
            });
            self->post(result);
        }
        // Outside the check for self, so the caller gets an answer even when the injector is gone.
        once->resume(true);
    });
    // NaN and negative values become 0 here, as converting them to an unsigned integer is
    // undefined; 1.5 s gives 1'500'000'000 ns.
    const double seconds = timeoutSeconds > 0 ? timeoutSeconds : 0;
    global_->postAfter(static_cast<std::uint64_t>(seconds * 1e9), [weak = weak_from_this(), once,
                                                                   reason, seconds] {
        // If the lane came first there is nothing to log. If the timer wins, the queued release
        // still runs later, but its resume does nothing.
        if (once->claimed.exchange(true)) return;
        if (auto self = weak.lock())
            self->log_("pointer_layout_wait_timeout", {{"why", reason}, {"after_s", seconds}});
        if (once->done) once->done(false);
    });
}

void PointerInjector::endLayoutChange() {
    inner_.withLock([](Inner& inner) {
        // Stopping at 0 keeps a surplus end from cancelling the next begin.
        inner.layoutChanges = std::max<std::int64_t>(0, inner.layoutChanges - 1);
    });
}

void PointerInjector::tick() {
    const auto [dropped, droppedRelease] = intake_.withLock([](IntakeWindow& w) {
        return std::pair(std::exchange(w.dropped, 0), std::exchange(w.droppedRelease, false));
    });
    const auto heard = controlHeardNs_.get();
    lane_->submitPlain([weak = weak_from_this(), dropped, droppedRelease, heard] {
        auto self = weak.lock();
        if (!self) return;
        const auto context = self->makeContext();
        const std::uint64_t now = HostClock::nowNs();
        std::vector<PointerDecider::Result> results;
        std::optional<LogFields> late;
        self->inner_.withLock([&](Inner& inner) {
            auto& d = inner.decider;
            if (droppedRelease)
                results.push_back(d.releaseAll("dropped_release", context, inner.macAsleep));
            // The comparison keeps a stored time ahead of now from counting as silence. The limit
            // is strict, so exactly 3.0 s does not release.
            if (heard && now >= *heard && elapsedSeconds(now, *heard) > controlSilentSeconds &&
                (d.buttonDown || d.scrollActive))
                results.push_back(d.releaseAll("control_silent", context, inner.macAsleep));
            results.push_back(d.tickSummary(now, context, dropped));
        });
        for (const auto& r : results) self->post(r);
        late = self->inner_.withLock([](Inner& inner) { return inner.decider.lateSummary(); });
        if (late) self->log_("pointer_late", std::move(*late));
    });
}

}  // namespace duvela
