// The host's power and session signals: going to sleep, waking, screens sleeping and waking,
// screen parameters changing, and the user's session being switched away and back. The Linux
// backend (LinuxLogindSessionEvents) reads logind over the system bus; tests inject events with
// ScriptedSessionEvents. Observers run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace duvela::platform {

enum class SessionEvent {
    willSleep,
    didWake,
    screensDidSleep,
    screensDidWake,
    screenParametersChanged,
    sessionResignActive,
    sessionBecomeActive,
};

class SessionEvents {
  public:
    virtual ~SessionEvents() = default;
    virtual std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) = 0;
    virtual void removeObserver(std::uint64_t token) = 0;
};

// Delivers what a test fires, synchronously, to the observers of that event.
class ScriptedSessionEvents final : public SessionEvents {
  public:
    std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) override {
        observers_[next_] = {event, std::move(observer)};
        return next_++;
    }
    void removeObserver(std::uint64_t token) override { observers_.erase(token); }
    void fire(SessionEvent event) {
        auto copy = observers_;
        for (const auto& [token, entry] : copy)
            if (entry.first == event) entry.second();
    }
    std::size_t observerCount() const { return observers_.size(); }

  private:
    std::map<std::uint64_t, std::pair<SessionEvent, std::function<void()>>> observers_;
    std::uint64_t next_ = 1;
};

// Observes several sources as one: the X server's screen parameters and logind's power and
// session signals.
class MergedSessionEvents final : public SessionEvents {
  public:
    explicit MergedSessionEvents(std::vector<std::shared_ptr<SessionEvents>> sources)
        : sources_(std::move(sources)) {}
    std::uint64_t addObserver(SessionEvent event, std::function<void()> observer) override {
        std::vector<std::uint64_t> tokens;
        for (const auto& s : sources_) tokens.push_back(s->addObserver(event, observer));
        tokens_[next_] = std::move(tokens);
        return next_++;
    }
    void removeObserver(std::uint64_t token) override {
        auto it = tokens_.find(token);
        if (it == tokens_.end()) return;
        for (std::size_t i = 0; i < sources_.size(); ++i)
            sources_[i]->removeObserver(it->second[i]);
        tokens_.erase(it);
    }

  private:
    std::vector<std::shared_ptr<SessionEvents>> sources_;
    std::map<std::uint64_t, std::vector<std::uint64_t>> tokens_;
    std::uint64_t next_ = 1;
};

}  // namespace duvela::platform
