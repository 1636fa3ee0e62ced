#pragma once
// Virtual time for capture tests: one clock installed as the host clock, and one ordered list of
// timed blocks that stands for the capture queue and the global queue alike. Blocks run only when
// the test advances time or drains the list, on the test's own thread.

#include "DuvelaCommon/HostClock.h"
#include "DuvelaMacCore/Capture/CaptureRuntime.h"
#include "Platform/Runtime/ClockSource.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace duvela::testing {

class CaptureTestRuntime final : public platform::ClockSource {
  public:
    explicit CaptureTestRuntime(std::uint64_t startNs = 1'000'000'000)
        : now_(startNs), scope_(*this) {}

    std::uint64_t nowNs() override { return now_; }
    void waitUntil(std::uint64_t deadlineNs) override {
        if (deadlineNs > now_) advanceTo(deadlineNs);
    }

    void schedule(std::uint64_t delayNs, std::function<void()> block) {
        tasks_.emplace(std::make_pair(now_ + delayNs, seq_++), std::move(block));
    }

    CaptureRuntime runtime() {
        CaptureRuntime r;
        r.postCapture = [this](std::function<void()> block) { schedule(0, std::move(block)); };
        r.postCaptureAfter = [this](std::uint64_t delay, std::function<void()> block) {
            schedule(delay, std::move(block));
        };
        r.afterGlobal = [this](std::uint64_t delay, std::function<void()> block) {
            schedule(delay, std::move(block));
        };
        return r;
    }

    // Runs every block that is due now, including ones they post for now.
    void runUntilIdle() {
        for (int guard = 0; guard < 100000; ++guard) {
            auto it = tasks_.begin();
            if (it == tasks_.end() || it->first.first > now_) return;
            auto block = std::move(it->second);
            tasks_.erase(it);
            block();
        }
    }

    void advanceTo(std::uint64_t t) {
        runUntilIdle();
        for (int guard = 0; guard < 100000; ++guard) {
            auto it = tasks_.begin();
            if (it == tasks_.end() || it->first.first > t) break;
            now_ = std::max(now_, it->first.first);
            runUntilIdle();
        }
        now_ = std::max(now_, t);
        runUntilIdle();
    }

    void advance(std::uint64_t ns) { advanceTo(now_ + ns); }
    void advanceSeconds(double s) { advance(static_cast<std::uint64_t>(s * 1e9)); }

    // Moves time on, block by block, until `done` holds or `limitNs` has passed.
    template <typename Predicate>
    bool advanceUntil(Predicate done, std::uint64_t limitNs) {
        const std::uint64_t end = now_ + limitNs;
        runUntilIdle();
        while (!done()) {
            auto it = tasks_.begin();
            if (it == tasks_.end() || it->first.first > end) return done();
            now_ = std::max(now_, it->first.first);
            runUntilIdle();
        }
        return true;
    }

    std::size_t pending() const { return tasks_.size(); }

  private:
    std::uint64_t now_;
    std::uint64_t seq_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::function<void()>> tasks_;
    platform::ScopedClockSource scope_;
};

struct LoggedEvent {
    std::string event;
    LogFields fields;
};

struct CaptureLogRecorder {
    std::vector<LoggedEvent> events;
    std::vector<std::string> echoes;

    CaptureLog sink() {
        CaptureLog log;
        log.log = [this](std::string_view event, LogFields fields) {
            events.push_back({std::string(event), std::move(fields)});
        };
        log.echoLine = [this](const std::string& line) { echoes.push_back(line); };
        return log;
    }

    std::vector<LoggedEvent> named(const std::string& name) const {
        std::vector<LoggedEvent> out;
        for (const auto& e : events)
            if (e.event == name) out.push_back(e);
        return out;
    }
    int count(const std::string& name) const { return static_cast<int>(named(name).size()); }
};

}  // namespace duvela::testing
