/*
 * Takes one virtual display through its life: makes it, waits until it is online with a mode,
 * picks the wanted mode, changes size or rate, and lets it go. The operations that need time are
 * chains of short steps joined by waitThen, which polls what DisplayProbe reports until the change
 * shows or a limit passes. create hands a shared CreateSteps from step to step, and finishCreate
 * logs and reports it. handle_ is set from a successful create until destroy, and replacing modes
 * needs it. A wait that runs out is reported as a missing time, not as an error.
 */
#include "DuvelaMacCore/Display/VirtualDisplaySession.h"

#include <fmt/format.h>

#include <cmath>

#include "DuvelaBase/ElapsedTime.h"
#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Display/DisplayIdentityPlanner.h"

namespace duvela {
namespace {

// Fills the status field when no mode was found to select, so the log tells that case from a
// select call that failed with a code.
constexpr const char* kNoMatchingMode = "一致するモードなし";

double secondsSince(std::uint64_t startNs) {
    return elapsedSeconds(HostClock::nowNs(), startNs);
}

double millisecondsSince(std::uint64_t startNs) {
    return static_cast<double>(elapsedNs(HostClock::nowNs(), startNs)) / 1e6;
}

// Zero, negative and NaN seconds all fail the test and give 0. The upper cap is there because
// converting a double beyond the range of uint64 is undefined: 1.8e10 s would be 1.8e19 ns, just
// under the limit of about 1.84e19. The poll slice of 0.01 s becomes 10,000,000 ns.
std::uint64_t timerNs(double seconds) {
    if (!(seconds > 0)) return 0;
    return seconds >= 1.8e10 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(seconds * 1e9);
}

// Both the point size and the pixel size must fit, since the same point size can exist with and
// without scaling. With 1280 x 800 and s = 2, the pixels must be 2560 x 1600.
bool sizeMatches(const DisplayInfo& info, std::int64_t w, std::int64_t h, std::int64_t s) {
    return info.modeWidth == w && info.modeHeight == h && info.pixelWidth == w * s &&
           info.pixelHeight == h * s;
}

// A rate of 0 counts as not reported and passes, so a mode without a rate can still be chosen.
// Otherwise the rate must be less than half a hertz off: 59.94 passes for 60, 59.5 does not.
bool looseRate(double rate, double requested) {
    return !(rate > 0) || std::abs(rate - requested) < 0.5;
}

// Unlike looseRate, an unreported rate fails here. changeRefreshRate uses it as proof that the new
// rate has arrived, which a missing rate can't give.
bool strictRate(double rate, double requested) {
    return rate > 0 && std::abs(rate - requested) < 0.5;
}

JSONValue numberOrNull(std::optional<double> v) {
    return v ? JSONValue(*v) : JSONValue();
}

}  // namespace

// A null reported_ms means the display did not show the mode in time or nothing was selected;
// status tells which.
JSONValue VirtualDisplaySession::ModeSwitch::logFields() const {
    return JSONValue::object({{"status", status ? JSONValue(*status) : JSONValue(kNoMatchingMode)},
                              {"select_call_ms", selectCallMs},
                              {"reported_ms", numberOrNull(reportedMs)},
                              {"info", info.logFields()}});
}

JSONValue VirtualDisplaySession::RefreshChange::logFields() const {
    return JSONValue::object({{"ok", ok},
                              {"reached_ms", numberOrNull(reachedMs)},
                              {"used_select", usedSelect},
                              {"before", before.logFields()},
                              {"after", after.logFields()},
                              {"replace", replace}});
}

// One running wait. The map waits_ owns it and the timer's callback holds it weakly, so the timer
// stored inside doesn't keep its own wait alive.
struct VirtualDisplaySession::PendingWait {
    std::function<bool()> condition;
    std::function<void(std::optional<double>)> done;
    platform::Timer timer;
};

// A null logger is replaced by a disabled one, so the methods can log without a check.
// refreshRate_ reads the member config_, not the parameter, which has been moved from by then;
// this relies on config_ being declared before refreshRate_.
VirtualDisplaySession::VirtualDisplaySession(std::shared_ptr<RunLogger> logger,
                                             VirtualDisplayConfig config,
                                             std::shared_ptr<platform::DisplaySystem> system,
                                             std::shared_ptr<VirtualDisplayProvider> provider,
                                             std::shared_ptr<platform::MainQueue> main)
    : logger_(logger ? std::move(logger) : RunLogger::disabled("duvela-mac")),
      config_(std::move(config)),
      system_(std::move(system)),
      provider_(std::move(provider)),
      main_(std::move(main)),
      refreshRate_(config_.refreshRate) {}

// The timer callbacks hold a bare `this`, so no timer may outlive the session.
VirtualDisplaySession::~VirtualDisplaySession() {
    for (auto& [id, wait] : waits_) wait->timer.cancel();
}

// The condition is asked once before any timer is made. If it already holds, `done` runs inside
// this call, so a caller must have its state in order before calling and must not count on `done`
// coming later.
void VirtualDisplaySession::waitThen(double limitSeconds, std::function<bool()> condition,
                                     std::function<void(std::optional<double>)> done) {
    const auto start = HostClock::nowNs();
    if (condition()) {
        done(secondsSince(start));
        return;
    }
    const auto id = nextWait_++;
    auto wait = std::make_shared<PendingWait>();
    wait->condition = std::move(condition);
    wait->done = std::move(done);
    const auto slice = timerNs(pollSliceSeconds);
    // Each tick asks the condition before it looks at the limit, so a change seen on the last tick
    // still counts, even slightly past the limit. With a limit of 5 s and slices of 0.01 s, that
    // is up to about 500 ticks, and the first one after 5 s that finds nothing reports none.
    wait->timer = main_->postRepeating(
        slice, slice, [this, id, start, limitSeconds, weak = std::weak_ptr<PendingWait>(wait)] {
            auto wait = weak.lock();
            if (!wait) return;
            std::optional<double> result;
            if (wait->condition())
                result = secondsSince(start);
            else if (secondsSince(start) <= limitSeconds)
                return;
            // The wait is taken off the books before `done` runs, because `done` may start the
            // next wait. The local shared pointer keeps the wait, and with it `done`, alive after
            // the erase, and no member is touched once `done` has been called.
            wait->timer.cancel();
            waits_.erase(id);
            wait->done(result);
        });
    // Storing the wait after posting its timer is in time, as the ticks run on this same queue and
    // can't come in between.
    waits_[id] = std::move(wait);
}

// Compares with the config as create left it, which may differ from the one passed in. The refresh
// rate is not part of the match.
bool VirtualDisplaySession::matchesMain(const DisplayInfo& info) const {
    return sizeMatches(info, config_.logicalWidth, config_.logicalHeight, config_.scale);
}

std::uint32_t VirtualDisplaySession::displayID() const {
    return handle_ ? handle_->displayID() : 0;
}

// What the steps of one create learn on the way, shared by their completions until finishCreate
// turns it into the log line and the result. The defaults are what gets logged when a step finds
// nothing: no times, and a select status that says no mode matched.
struct VirtualDisplaySession::CreateSteps {
    std::function<void(std::expected<Created, VirtualDisplayError>)> done;
    std::uint32_t id = 0;
    double createCallSeconds = 0;
    JSONValue::Array attempts;
    std::optional<double> appear;
    DisplayInfo infoAtOnline;
    std::optional<double> modeReady;
    DisplayInfo infoReady;
    bool matchedWithoutSelect = false;
    JSONValue selectStatus = JSONValue(kNoMatchingMode);
    JSONValue matchedAfter;
};

void VirtualDisplaySession::create(
    double appearTimeoutSeconds,
    std::function<void(std::expected<Created, VirtualDisplayError>)> done) {
    auto& system = *system_;
    auto mainInfo = DisplayProbe::info(system, system.mainDisplay());
    logger_->log("display_create_begin",
                 {{"config", config_.logFields()}, {"main_display_asleep", mainInfo.isAsleep}});
    const auto requested = config_.serialNumber;
    const auto t0 = HostClock::nowNs();
    // Held weakly, so a termination handler kept by the provider doesn't keep the logger alive.
    // The handler captures nothing of the session, as it runs on another queue.
    std::weak_ptr<RunLogger> weakLogger = logger_;
    auto onTerminate = [weakLogger] {
        if (auto logger = weakLogger.lock()) logger->log("termination_handler_fired");
    };
    auto made = DisplayIdentityPlanner::createDisplay(config_, identityPrecheck_, 3, onTerminate,
                                                      *provider_, system);
    // A failed attempt leaves config_ and handle_ as they were.
    if (!made) {
        logger_->log("display_create_failed", {{"error", made.error().description()}});
        done(std::unexpected(made.error()));
        return;
    }
    // The planner may have settled on another identity than the one asked for. From here on
    // config_ describes the display that was really made, and the changed serial is told to the
    // user.
    config_ = made->config;
    if (config_.serialNumber != requested)
        logger_->echoLine(fmt::format("識別子が重なったので、シリアル {} で作りました（要求は {}）",
                                      config_.serialNumber, requested));
    handle_ = std::move(made->handle);

    auto steps = std::make_shared<CreateSteps>();
    steps->done = std::move(done);
    steps->createCallSeconds = secondsSince(t0);
    steps->id = handle_->displayID();
    steps->attempts = std::move(made->attempts);
    // Running out of time here does not fail the creation. The steps go on with no appear time,
    // the log says online is false, and the caller sees it in Created.
    waitThen(
        appearTimeoutSeconds,
        [this, id = steps->id] { return DisplayProbe::isOnline(*system_, id); },
        [this, steps](std::optional<double> appear) {
            steps->appear = appear;
            steps->infoAtOnline = DisplayProbe::info(*system_, steps->id);
            waitForMode(steps);
        });
}

// A width above 0 is the sign that the display has a current mode. After 5 s without one the steps
// still go on: the empty info doesn't match the main mode, so a selection is tried.
void VirtualDisplaySession::waitForMode(std::shared_ptr<CreateSteps> steps) {
    waitThen(
        5.0, [this, id = steps->id] { return DisplayProbe::info(*system_, id).modeWidth > 0; },
        [this, steps](std::optional<double> modeReady) {
            steps->modeReady = modeReady;
            steps->infoReady = DisplayProbe::info(*system_, steps->id);
            steps->matchedWithoutSelect = matchesMain(steps->infoReady);
            if (steps->matchedWithoutSelect) return finishCreate(steps);
            selectMainMode(steps);
        });
}

// Makes the first listed mode with exactly the configured points and pixels current, if it is
// usable for the desktop. A missing mode list is treated as an empty one, and both end in
// finishCreate with the status still saying that nothing matched.
void VirtualDisplaySession::selectMainMode(std::shared_ptr<CreateSteps> steps) {
    auto& system = *system_;
    const auto id = steps->id;
    for (const auto& m : system.modes(id).value_or(std::vector<platform::DisplayModeFacts>{})) {
        if (m.width != config_.logicalWidth || m.height != config_.logicalHeight ||
            m.pixelWidth != config_.pixelWidth() || m.pixelHeight != config_.pixelHeight() ||
            !m.usableForDesktop)
            continue;
        const auto code = platform::statusCode(system.setMode(id, m));
        steps->selectStatus = JSONValue(code);
        // A refused select ends the search; later modes of the same size are not tried. The code
        // is kept for the log and the creation finishes with whatever mode the display has.
        if (code != 0) break;
        waitThen(
            3.0, [this, id] { return matchesMain(DisplayProbe::info(*system_, id)); },
            [this, steps](std::optional<double> matchedAfter) {
                steps->matchedAfter = numberOrNull(matchedAfter);
                finishCreate(steps);
            });
        return;
    }
    finishCreate(steps);
}

// Reads the display afresh, as a selection may have changed it since infoReady. A mode that
// doesn't match is reported through modeMatches and doesn't turn the creation into an error.
void VirtualDisplaySession::finishCreate(std::shared_ptr<CreateSteps> steps) {
    const auto id = steps->id;
    auto& system = *system_;
    auto final = DisplayProbe::info(system, id);
    initialInfo_ = final;
    const bool modeMatches = matchesMain(final);
    // Stays null in the log when the display came up in the right mode by itself.
    JSONValue modeSelect;
    if (!steps->matchedWithoutSelect)
        modeSelect = JSONValue::object({{"initial", steps->infoReady.logFields()},
                                        {"status", steps->selectStatus},
                                        {"matched_after_s", steps->matchedAfter}});

    logger_->log("display_created",
                 {{"display", id},
                  {"create_call_s", steps->createCallSeconds},
                  {"appear_s", numberOrNull(steps->appear)},
                  {"mode_ready_s", numberOrNull(steps->modeReady)},
                  {"online", steps->appear.has_value()},
                  {"info_at_online", steps->infoAtOnline.logFields()},
                  {"info_after_mode_ready", final.logFields()},
                  {"mode_select", modeSelect},
                  {"mode_matched_without_select", steps->matchedWithoutSelect},
                  {"mode_matches_request", modeMatches},
                  {"provider_diagnostics", JSONValue(handle_->diagnostics())},
                  {"identity_attempts", JSONValue(std::move(steps->attempts))},
                  {"serial", config_.serialNumber},
                  {"all_modes", JSONValue(DisplayModeControl::modeList(system, id))}});
    // Moved out first, so the steps no longer hold what the completion captured. The last field of
    // Created is true whenever the display did not match by itself, also if no mode was found to
    // select.
    auto done = std::move(steps->done);
    done(Created{id, steps->appear, final, modeMatches, !steps->matchedWithoutSelect});
}

void VirtualDisplaySession::destroy(double goneTimeoutSeconds,
                                    std::function<void(std::optional<double>)> done) {
    if (!handle_) {
        done(std::nullopt);
        return;
    }
    // The id has to be read while the handle exists; afterwards displayID() gives 0 and the wait
    // would look for the wrong display.
    const auto id = handle_->displayID();
    const auto t0 = HostClock::nowNs();
    handle_->release();
    handle_.reset();
    const double destroyCallSeconds = secondsSince(t0);
    waitThen(
        goneTimeoutSeconds, [this, id] { return !DisplayProbe::isOnline(*system_, id); },
        [this, id, destroyCallSeconds, done = std::move(done)](std::optional<double> gone) {
            // Lists displays with our vendor id that are still online, so the log shows any left
            // behind, including this one after a time-out.
            JSONValue::Array own;
            for (const auto& d : DisplayProbe::allDisplays(*system_))
                if (d.vendor == VirtualDisplayConfig::ownVendorID) own.emplace_back(d.id);
            logger_->log("display_destroyed",
                         {{"display", id},
                          {"destroy_call_s", destroyCallSeconds},
                          {"gone_s", numberOrNull(gone)},
                          {"gone", gone.has_value()},
                          {"duvela_displays_online_after", JSONValue(std::move(own))}});
            done(gone);
        });
}

// Uses the rate last set by changeRefreshRate, not the one in the config.
std::expected<LogFields, VirtualDisplayError> VirtualDisplaySession::replaceModes(
    const std::vector<LogicalSize>& modes) {
    if (!handle_)
        return std::unexpected(VirtualDisplayError::unavailable("仮想ディスプレイが無い"));
    return handle_->replace(modes, refreshRate_);
}

// Picks the first mode of the wanted size, at the configured scale and with a fitting or
// unreported rate, then waits until the display shows it. `status` stays empty if there is no mode
// list or no mode fits, and holds the code if a select was made.
void VirtualDisplaySession::selectMode(std::int64_t width, std::int64_t height, bool requireUsable,
                                       double waitSeconds, std::function<void(ModeSwitch)> done) {
    auto& system = *system_;
    const auto id = displayID();
    const double r = refreshRate_;
    const auto s = config_.scale;
    const auto t0 = HostClock::nowNs();
    std::optional<std::int32_t> status;
    if (auto modes = system.modes(id)) {
        for (const auto& m : *modes) {
            if (m.width == width && m.height == height && m.pixelWidth == width * s &&
                m.pixelHeight == height * s && (!requireUsable || m.usableForDesktop) &&
                looseRate(m.refreshRate, r)) {
                status = platform::statusCode(system.setMode(id, m));
                break;
            }
        }
    }
    const double selectCallMs = millisecondsSince(t0);
    // Nothing will change on the display, so `done` gets the present state at once instead of
    // after the full wait.
    if (!status || *status != 0) {
        done(ModeSwitch{status, selectCallMs, std::nullopt, DisplayProbe::info(system, id)});
        return;
    }
    waitThen(
        waitSeconds,
        [this, id, width, height, s, r] {
            auto info = DisplayProbe::info(*system_, id);
            return sizeMatches(info, width, height, s) && looseRate(info.refreshRate, r);
        },
        [this, id, status, selectCallMs, done = std::move(done)](std::optional<double> waited) {
            std::optional<double> reportedMs;
            // The wait starts after the select call, so the call's time is added: a call of 40 ms
            // and a wait of 0.25 s give 290 ms.
            if (waited) reportedMs = *waited * 1000 + selectCallMs;
            done(ModeSwitch{status, selectCallMs, reportedMs, DisplayProbe::info(*system_, id)});
        });
}

// With replaceFirst the display is given the wanted size as its single mode, in the hope that the
// system moves to it unasked. selectMode is the fallback if that doesn't show in time. Without
// replaceFirst it is selectMode alone, with a null outcome.
void VirtualDisplaySession::switchMode(std::int64_t width, std::int64_t height, bool replaceFirst,
                                       bool requireUsable, double selectWaitSeconds,
                                       double replaceWaitSeconds,
                                       std::function<void(ModeSwitch, JSONValue)> done) {
    if (!replaceFirst) {
        selectMode(width, height, requireUsable, selectWaitSeconds,
                   [done = std::move(done)](ModeSwitch m) { done(std::move(m), JSONValue()); });
        return;
    }
    const auto id = displayID();
    const auto t0 = HostClock::nowNs();
    JSONValue outcome;
    // Neither a missing display nor a refused replace ends the switch here. The reason goes into
    // `outcome`, and the wait and the select still follow.
    if (!handle_) {
        outcome = VirtualDisplayError::unavailable("仮想ディスプレイが無い").description();
    } else if (auto replaced = handle_->replace({{width, height}}, refreshRate_)) {
        outcome = JSONValue(std::move(*replaced));
    } else {
        outcome = replaced.error().description();
    }
    const double r = refreshRate_;
    const auto s = config_.scale;
    waitThen(
        replaceWaitSeconds,
        [this, id, width, height, s, r] {
            auto info = DisplayProbe::info(*system_, id);
            return sizeMatches(info, width, height, s) && looseRate(info.refreshRate, r);
        },
        [this, id, t0, width, height, requireUsable, selectWaitSeconds, outcome,
         done = std::move(done)](std::optional<double> matched) mutable {
            if (matched) {
                // Status 0 and a select time of 0 say that the mode arrived without a select call.
                done(ModeSwitch{0, 0, millisecondsSince(t0), DisplayProbe::info(*system_, id)},
                     std::move(outcome));
                return;
            }
            selectMode(width, height, requireUsable, selectWaitSeconds,
                       [t0, outcome = std::move(outcome), done = std::move(done)](ModeSwitch m) {
                           // selectMode counts from its own start. The caller wants the whole
                           // switch, so the time is taken again from before the replace: a replace
                           // wait of 2 s and a select of 0.1 s give about 2100 ms. A mode that did
                           // not show stays without a time.
                           if (m.reportedMs) m.reportedMs = millisecondsSince(t0);
                           done(std::move(m), outcome);
                       });
        });
}

// Keeps the current size and changes the rate: the mode is replaced by one with the new rate, and
// if the display doesn't take it up in time, a listed mode is selected. A success needs the
// display itself to report the new rate.
void VirtualDisplaySession::changeRefreshRate(double hz, double selectWaitSeconds,
                                              double replaceWaitSeconds,
                                              std::function<void(RefreshChange)> done) {
    auto& system = *system_;
    const auto id = displayID();
    auto before = DisplayProbe::info(system, id);
    if (!handle_ || before.modeWidth <= 0) {
        done(RefreshChange{false, std::nullopt, false, before, before, "モードが決まっていない"});
        return;
    }
    const auto t0 = HostClock::nowNs();
    const double old = refreshRate_;
    // Taken back if the replace is refused. Once the replace was accepted the new rate stays, even
    // if the display doesn't show it in time, and later replaces use it.
    refreshRate_ = hz;
    auto replaced = handle_->replace({{before.modeWidth, before.modeHeight}}, hz);
    if (!replaced) {
        refreshRate_ = old;
        done(RefreshChange{false, std::nullopt, false, before, DisplayProbe::info(system, id),
                           replaced.error().description()});
        return;
    }
    // Compares with the size from before the change, not with the config, since switchMode may
    // have moved the display away from the configured size.
    auto targetReached = [this, id, before, hz] {
        auto info = DisplayProbe::info(*system_, id);
        return info.modeWidth == before.modeWidth && info.modeHeight == before.modeHeight &&
               info.pixelWidth == before.pixelWidth && info.pixelHeight == before.pixelHeight &&
               strictRate(info.refreshRate, hz);
    };
    // Shared because the replace step and the select step both fill it in and `finish` reads it at
    // the end.
    auto result = std::make_shared<RefreshChange>(
        RefreshChange{false, std::nullopt, false, before, {}, JSONValue(std::move(*replaced))});
    // Logs the change and hands it over.
    auto finish = [this, id, old, hz, result, done = std::move(done)] {
        result->after = DisplayProbe::info(*system_, id);
        logger_->log("display_refresh_change",
                     {{"display", id}, {"from", old}, {"to", hz}, {"result", result->logFields()}});
        done(*result);
    };
    waitThen(replaceWaitSeconds, targetReached,
             [this, id, t0, hz, before, selectWaitSeconds, targetReached, result,
              finish](std::optional<double> reached) mutable {
                 if (reached) {
                     result->ok = true;
                     result->reachedMs = millisecondsSince(t0);
                     return finish();
                 }
                 result->usedSelect = true;
                 std::optional<platform::DisplayModeFacts> chosen;
                 // The loose rate lets a mode without a reported rate be tried, but targetReached
                 // still asks for a reported one. For 120 Hz, a mode at 119.88 fits both.
                 for (const auto& m :
                      system_->modes(id).value_or(std::vector<platform::DisplayModeFacts>{}))
                     if (m.width == before.modeWidth && m.height == before.modeHeight &&
                         m.pixelWidth == before.pixelWidth && m.pixelHeight == before.pixelHeight &&
                         m.usableForDesktop && looseRate(m.refreshRate, hz)) {
                         chosen = m;
                         break;
                     }
                 // Without a fitting mode, or with a refused select, the change ends with ok false
                 // and usedSelect true.
                 if (!chosen || !system_->setMode(id, *chosen)) return finish();
                 waitThen(selectWaitSeconds, targetReached,
                          [t0, result, finish](std::optional<double> selected) mutable {
                              if (selected) {
                                  result->ok = true;
                                  result->reachedMs = millisecondsSince(t0);
                              }
                              finish();
                          });
             });
}

}  // namespace duvela
