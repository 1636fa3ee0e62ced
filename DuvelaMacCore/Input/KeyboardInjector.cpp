/*
 * Carries one keyboard message from intake to its reply. On the caller's thread, handle spends an
 * intake slot, reserves a queue place and takes a text number and a press count from the shared
 * jam. On the lane, runJob checks that the target is unchanged, waits for the presses handed out
 * earlier, then lets decideAndPost choose the key events and postActions send them one by one. The
 * generation in the gate ties these steps together: setTarget advances it, and a job or a running
 * post that holds an older value stops.
 */
#include "DuvelaMacCore/Input/KeyboardInjector.h"

#include <algorithm>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaProtocol/DisplayText.h"

namespace duvela {

using Outcome = KeyboardDecider::Outcome;

// Goes through new because the constructor is private, which rules out make_shared. The object has
// to be owned by a shared_ptr, since the queued callbacks rely on weak_from_this.
std::shared_ptr<KeyboardInjector> KeyboardInjector::make(InputLog log, System system,
                                                         std::shared_ptr<InputJamBox> jam,
                                                         std::shared_ptr<platform::Queue> queue) {
    return std::shared_ptr<KeyboardInjector>(
        new KeyboardInjector(std::move(log), std::move(system), std::move(jam), std::move(queue)));
}

// Members are initialised in the order of their declaration, so queue_ takes its copy before the
// pointer is moved into lane_. Keep queue_ declared ahead of lane_.
KeyboardInjector::KeyboardInjector(InputLog log, System system, std::shared_ptr<InputJamBox> jam,
                                   std::shared_ptr<platform::Queue> queue)
    : jam_(std::move(jam)),
      system_(std::move(system)),
      queue_(queue),
      lane_(InjectorLane::make(std::move(queue))),
      log_(std::move(log)) {}

void KeyboardInjector::handle(const KeyboardInputMessage& message, std::uint32_t session) {
    const std::uint64_t now = HostClock::nowNs();
    // The rate limit comes first, so a message refused here never takes a queue place.
    if (!intake_.withLock([&](auto& intake) { return intake.admit(now); }))
        return limitedAtIntake(message, session);
    // A successful reservation also returns the current generation, which the job carries along.
    // The place must be given back with gate.finish(): the late branch below does it for late
    // messages, runJob for the rest.
    const auto generation =
        inner_.withLock([](Inner& inner) { return inner.gate.reserve(maxQueuedJobs); });
    if (!generation) return limitedAtIntake(message, session);

    struct Handed {
        KeyboardDecider::LateRun::Verdict verdict;
        std::uint64_t seq = 0;
        std::uint64_t pressSnapshot = 0;
    };
    // Verdict, text number and press count are taken under one lock, so no press can slip in
    // between them. Late text gets no number, so nothing has to be closed for it with textDone.
    const Handed handed = jam_->withJam([&](InputJam& jam) {
        Handed h{jam.late.verdict(message.sentAtMacMs, message.clockErrorMs, now, session)};
        if (h.verdict == KeyboardDecider::LateRun::Verdict::onTime) {
            h.seq = jam.handText();
            h.pressSnapshot = jam.pressesHanded;
        }
        return h;
    });
    // Late text never becomes a job, so its queue place is returned here.
    if (handed.verdict != KeyboardDecider::LateRun::Verdict::onTime) {
        inner_.withLock([&](Inner& inner) {
            inner.decider.countLate(handed.verdict == KeyboardDecider::LateRun::Verdict::sameJam);
            inner.gate.finish();
        });
        reply(Outcome::late, message, session);
        return;
    }
    Job job{handed.seq, *generation, message, session, handed.pressSnapshot, now};
    // The weak pointer keeps waiting work from prolonging the injector's life. If the injector is
    // gone, done is still called to end the lane's turn.
    lane_->submit([weak = weak_from_this(), job = std::move(job)](InjectorLane::Done done) {
        if (auto self = weak.lock())
            self->runJob(job, std::move(done));
        else
            done();
    });
}

// Answers straight from the caller's thread without using the lane, and holds no queue place when
// it is called.
void KeyboardInjector::limitedAtIntake(const KeyboardInputMessage& message, std::uint32_t session) {
    inner_.withLock([](Inner& inner) { inner.decider.count(Outcome::limited); });
    reply(Outcome::limited, message, session);
}

void KeyboardInjector::runJob(Job job, InjectorLane::Done done) {
    const std::uint64_t now = HostClock::nowNs();
    // Every path ends here, whatever the outcome, so that presses waiting for this text go on.
    auto finish = [weakJam = std::weak_ptr(jam_), seq = job.seq, done] {
        if (auto jam = weakJam.lock()) jam->withJam([seq](InputJam& j) { j.textDone(seq); });
        done();
    };
    // The place is freed as the job starts, so maxQueuedJobs bounds the jobs that wait and not the
    // one that runs.
    const std::uint64_t generation = inner_.withLock([](Inner& inner) {
        inner.gate.finish();
        return inner.gate.generation;
    });
    // setTarget was called after this message came in, so the text was meant for an earlier target
    // and is not typed.
    if (generation != job.generation) {
        inner_.withLock([](Inner& inner) { inner.decider.count(Outcome::disabled); });
        reply(Outcome::disabled, job.message, job.session);
        return finish();
    }
    // A second limit, counted at the time the job runs; the intake limit counted arrivals.
    if (!inner_.withLock([&](Inner& inner) { return inner.decider.admit(now); })) {
        reply(Outcome::limited, job.message, job.session);
        return finish();
    }
    const std::uint64_t pressSnapshot = job.pressSnapshot;
    // A timeout does not drop the text by itself: it is logged, and decideAndPost still checks
    // whether an earlier press was dropped. The callback passes on the time the job started, not
    // the time the wait ended.
    jam_->waitForPresses(
        pressSnapshot, InputJam::waitSeconds, queue_,
        [weak = weak_from_this(), job = std::move(job), now, finish](bool reached) {
            auto self = weak.lock();
            if (!self) return finish();
            if (!reached) self->log_("keyboard_pointer_wait_timeout", {{"after_s", 1.0}});
            self->decideAndPost(job, now);
            finish();
        });
}

void KeyboardInjector::decideAndPost(const Job& job, std::uint64_t nowNs) {
    // Looks for a dropped press among those handed out before this text. Finding it and marking it
    // as notified happen under one lock, so another user of the jam can't act between the two.
    const auto dropped = jam_->withJam([&](InputJam& jam) {
        auto reason = jam.droppedPress(job.pressSnapshot, job.receivedNs);
        if (reason) jam.markNotified(job.pressSnapshot);
        return reason;
    });
    if (dropped) {
        inner_.withLock([](Inner& inner) { inner.decider.count(Outcome::tapNotDone); });
        return reply(Outcome::tapNotDone, job.message, job.session);
    }

    // Built before the lock is taken, because makeContext calls platform hooks and locks inner_
    // itself.
    const KeyboardDecider::Context context = makeContext();
    const auto result = inner_.withLock(
        [&](Inner& inner) { return inner.decider.decideAndCount(job.message, nowNs, context); });
    if (result.outcome != Outcome::posted) return reply(result.outcome, job.message, job.session);

    const PostRun run = postActions(result.actions, job.generation, context.frontPID);
    // Also runs after a partial post, since some keys did go out. The maximum keeps lastPostNs
    // from moving backwards, and the exchange lets onFirstPosted fire once until expectFirstPost
    // arms it again.
    if (run.count > 0) {
        const std::uint64_t postedNs = HostClock::nowNs();
        const bool first = inner_.withLock([&](Inner& inner) {
            inner.decider.lastPostNs = std::max(inner.decider.lastPostNs.value_or(0), postedNs);
            return std::exchange(inner.awaitingFirstPost, false);
        });
        if (first) onFirstPosted.fire({});
    }
    if (run.allPosted) return reply(Outcome::posted, job.message, job.session);
    // With three actions and a stop before the third, count is 2 and the outcome is interrupted,
    // sent with the units typed so far. With a stop before the first, count is 0 and the reason
    // itself is reported; each early return of postActions sets stop, so reading it is valid.
    const Outcome outcome = run.count > 0 ? Outcome::interrupted : *run.stop;
    inner_.withLock([&](Inner& inner) { inner.decider.count(outcome); });
    if (outcome == Outcome::interrupted)
        reply(outcome, job.message, job.session, run.units);
    else
        reply(outcome, job.message, job.session);
}

// Repeats its checks before each action, because the front application, the modifiers or the
// target can change between two key events.
KeyboardInjector::PostRun KeyboardInjector::postActions(const std::vector<Action>& actions,
                                                        std::uint64_t generation,
                                                        std::optional<std::int32_t> target) {
    PostRun run;
    for (const auto& action : actions) {
        const auto display = inner_.withLock([](Inner& inner) { return inner.displayID; });
        if (!display) {
            run.stop = Outcome::disabled;
            return run;
        }
        const auto front = system_.frontPID();
        const bool held = system_.modifiersHeld();
        // The target is read again after the hooks, which run without the lock, so a setTarget
        // call made meanwhile is noticed before the key goes out.
        const auto [live, displayNow] = inner_.withLock([&](Inner& inner) {
            return std::pair(inner.gate.generation == generation && inner.enabled, inner.displayID);
        });
        if (!displayNow || *displayNow != *display || !live) {
            run.stop = Outcome::disabled;
            return run;
        }
        if (!front) {
            run.stop = held ? Outcome::busy : Outcome::unknownTarget;
            return run;
        }
        if (!target) {
            // Decided without a process to check against: nothing counts as typed.
            return PostRun{false, 0, 0, held ? Outcome::busy : Outcome::frontChanged};
        }
        if (held) {
            run.stop = Outcome::busy;
            return run;
        }
        // The keys were decided for the process in front at that time, so another one in front
        // ends the run.
        if (*front != *target) {
            run.stop = Outcome::frontChanged;
            return run;
        }
        if (system_.postToPid)
            system_.postToPid(action, *target);
        else
            system_.post(action);
        run.count += 1;
        // Only text adds to units; a special key raises count alone.
        if (const auto* text = std::get_if<KeyboardDecider::TextAction>(&action))
            run.units += static_cast<std::int64_t>(text->units.size());
    }
    run.allPosted = true;
    return run;
}

KeyboardDecider::Context KeyboardInjector::makeContext() {
    KeyboardDecider::Context context;
    context.permitted = system_.permitted();
    const auto front = system_.frontApp();
    const auto [display, enabled] =
        inner_.withLock([](Inner& inner) { return std::pair(inner.displayID, inner.enabled); });
    context.enabled = enabled;
    // When disabled, the remaining fields keep their defaults and the other hooks are not called.
    if (!enabled || !display) return context;
    context.displayBounds = system_.displayBounds(*display);
    context.modifiersHeld = system_.modifiersHeld();
    context.secondsSinceKeyDown = system_.secondsSinceKeyDown();
    context.ownPID = system_.ownPID();
    context.secondsSinceFrontChange = system_.secondsSinceFrontChange();
    // The focus is queried only when the decider needs it; without a pid there is nothing to
    // query, so it stays unknown.
    if (KeyboardDecider::needsSecureFocusCheck(front, context.ownPID))
        context.secureFocus =
            front->pid ? system_.secureFocus(*front->pid) : KeyboardDecider::SecureFocus::unknown;
    context.keyboardGrabbed = system_.keyboardGrabbed();
    if (front) {
        context.frontPID = front->pid;
        context.frontBundleID = front->bundleID;
        context.frontBundlePath = front->bundlePath;
    }
    return context;
}

// Messages with an id get their outcome, and only limited replies are thinned. Messages without
// one get the older wording, if the outcome has any.
void KeyboardInjector::reply(Outcome outcome, const KeyboardInputMessage& message,
                             std::uint32_t session, std::optional<std::int64_t> postedUnits) {
    const std::uint64_t now = HostClock::nowNs();
    KeyboardResultMessage result;
    if (message.id) {
        if (outcome == Outcome::limited &&
            !inner_.withLock([&](Inner& inner) { return inner.limitedAcks.admit(now); }))
            return;
        result.outcome = std::string(KeyboardDecider::resultText(outcome));
        result.id = message.id;
        result.postedUnits = postedUnits;
    } else {
        const auto legacy = KeyboardDecider::legacyResultText(outcome);
        if (!legacy) return;
        // Each wording has its own timer. A repeat after 1.9 s is dropped and one after exactly 2
        // s is sent. The time is stored only on sending, so dropped repeats don't extend the
        // silence.
        const bool send = inner_.withLock([&](Inner& inner) {
            auto it = inner.lastResultNs.find(*legacy);
            if (it != inner.lastResultNs.end() &&
                elapsedNs(now, it->second) <= legacyReplyIntervalNs - 1)
                return false;
            inner.lastResultNs[std::string(*legacy)] = now;
            return true;
        });
        if (!send) return;
        result.outcome = std::string(*legacy);
    }
    onResult.fire(Reply{std::move(result), session});
}

void KeyboardInjector::setTarget(std::optional<std::uint32_t> displayID, bool enabled) {
    const bool changed = inner_.withLock([&](Inner& inner) {
        const bool was = inner.enabled;
        inner.displayID = displayID;
        inner.enabled = enabled && displayID.has_value();
        // Advances even when display and flag stay the same, which ends jobs taken in before this
        // call.
        inner.gate.advance();
        return was != inner.enabled;
    });
    // Only a flip of enabled is reported; moving to another display while enabled sends nothing.
    if (changed && targetWanted_.get()) reportTarget();
}

void KeyboardInjector::setTargetWanted(bool wanted, std::uint32_t session) {
    targetWanted_.set(wanted ? std::optional(session) : std::nullopt);
    if (wanted) reportTarget();
}

void KeyboardInjector::reportTarget() {
    lane_->submitPlain([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendTarget();
    });
}

void KeyboardInjector::sendTarget() {
    // Read again on the lane, so a wish withdrawn in the meantime sends nothing and a newer
    // session gets the report.
    const auto wanted = targetWanted_.get();
    if (!wanted) return;
    const bool enabled = inner_.withLock([](Inner& inner) { return inner.enabled; });
    KeyboardTargetMessage message;
    if (enabled)
        message = targetMessage(system_.frontApp(), system_.ownPID());
    else
        message.blocked = true;
    onTarget.fire(TargetReply{std::move(message), *wanted});
}

KeyboardTargetMessage KeyboardInjector::targetMessage(
    const std::optional<KeyboardDecider::FrontApp>& front, std::optional<std::int32_t> ownPID) {
    KeyboardTargetMessage message;
    if (!front) {
        message.blocked = true;
        return message;
    }
    message.blocked = KeyboardDecider::isProtected(front->bundleID, front->pid, ownPID);
    if (front->name) {
        // Cleaning can leave nothing of the name; the field then stays unset instead of carrying
        // an empty string.
        std::string name =
            DisplayText::clean(*front->name, KeyboardTargetMessage::maxNameLength, "");
        if (!name.empty()) message.name = std::move(name);
    }
    return message;
}

void KeyboardInjector::expectFirstPost() {
    inner_.withLock([](Inner& inner) { inner.awaitingFirstPost = true; });
}

void KeyboardInjector::logSummary() {
    // Runs on the lane, in turn with the jobs. The decider may return no fields, and then no line
    // is written.
    lane_->submitPlain([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto fields = self->inner_.withLock([](Inner& inner) { return inner.decider.summary(); });
        if (fields) self->log_("keyboard", std::move(*fields));
    });
}

}  // namespace duvela
