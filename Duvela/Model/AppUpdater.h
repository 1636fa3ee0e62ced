// The update front end's state, which the model keeps for the whole run. Views read its fields;
// a store of an equal value notifies nobody, any other store notifies once, and every store into
// one of the callback fields notifies (callbacks have no equality). The updater's operations
// come with the update issue; this is the state they change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Duvela/Model/Policies/UpdateRecheck.h"
#include "DuvelaCommon/JSONValue.h"

namespace duvela {

class AppUpdater {
  public:
    using Date = std::chrono::system_clock::time_point;

    struct State {
        std::optional<std::string> pendingVersion;
        bool pendingCritical = false;
        std::optional<std::string> postponedVersion;
        bool canCheck = false;
        // An updater runs behind the front end (it started, with a driver): the checks a person
        // asks for reach it. Without one they do nothing and leave a pending version as it is.
        bool hasController = false;
        std::optional<Date> lastCheck;
        UpdateRecheck recheck;
        bool automaticallyChecks = false;
        friend bool operator==(const State&, const State&) = default;
    };

    const State& state() const { return state_; }

    template <class T>
    void set(T State::*field, T value) {
        if (state_.*field == value) {
            state_.*field = std::move(value);
        } else {
            state_.*field = std::move(value);
            changed();
        }
        if constexpr (std::is_same_v<T, bool>) {
            if (field == &State::automaticallyChecks && applyAutomaticallyChecks)
                applyAutomaticallyChecks(state_.automaticallyChecks);
        }
    }

    const std::function<void()>& postponedInstall() const { return postponedInstall_; }
    void setPostponedInstall(std::function<void()> install);
    void setRelaunchWouldInterrupt(std::function<bool()> hook);
    void setOnWillRelaunch(std::function<void()> hook);
    void setLog(std::function<void(std::string_view, LogFields)> hook);
    // Runs the postponed install, if any (it installs and relaunches); without one only the
    // postponed version is cleared.
    void installPostponedUpdate();
    // The application quits: the postponed update, if any, is installed without a relaunch by
    // the hook the front end set, and the banner's version goes with it.
    void setQuitInstall(std::function<void()> hook);
    void installPostponedOnQuit();
    const std::function<bool()>& relaunchWouldInterrupt() const { return relaunchWouldInterrupt_; }
    const std::function<void()>& onWillRelaunch() const { return onWillRelaunch_; }
    const std::function<void(std::string_view, LogFields)>& log() const { return log_; }

    // Told after every real change; the model forwards it to its own observers.
    std::function<void()> onChange;
    // Every store of automaticallyChecks is pushed to the updater behind this front end.
    std::function<void(bool)> applyAutomaticallyChecks;

  private:
    void changed() {
        if (onChange) onChange();
    }

    State state_;
    std::function<void()> postponedInstall_;
    std::function<bool()> relaunchWouldInterrupt_;
    std::function<void()> onWillRelaunch_;
    std::function<void()> quitInstall_;
    std::function<void(std::string_view, LogFields)> log_;
};

}  // namespace duvela
