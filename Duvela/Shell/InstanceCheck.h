// The first thing a start does after reading its command line: it claims the single running copy,
// and settles with a copy that holds the claim already. It hands over to that copy (which shows
// its way in), waits for a copy on its way out to end, asks a copy running from a misplaced place
// to make way for this installed one, or takes the claim over from the copy that started this one
// for a relaunch. The outcome is that this copy runs (it holds the claim, or no claim can be made
// here at all) or that it ends, having made nothing else.
//
// Qt-free: the alerts come in through an interface, and they and the settings are asked for only
// when they are needed. Main queue only; its timers pace the waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Duvela/Shell/AlertPresenter.h"
#include "Platform/Instance/SingleInstance.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Settings/SettingsStore.h"

namespace duvela {

class InstanceCheck : public std::enable_shared_from_this<InstanceCheck> {
  public:
    // Checks 0.1 s apart while waiting for the other copy to end.
    static constexpr std::chrono::milliseconds checkInterval{100};
    static constexpr int quitWaitChecks = 50;
    static constexpr int switchWaitChecks = 250;

    struct Outcome {
        // This copy goes on to its launch; otherwise it ends.
        bool launch = false;
        // Launching without a claim: why none could be made.
        std::optional<platform::InstanceError> unclaimed;

        static Outcome launches(std::optional<platform::InstanceError> unclaimed = std::nullopt) {
            return {true, std::move(unclaimed)};
        }
        static Outcome ends() { return {false, std::nullopt}; }
    };

    struct Parts {
        std::shared_ptr<platform::SingleInstance> instance;
        std::shared_ptr<platform::Queue> main;
        std::shared_ptr<AlertPresenter> alerts;
        // This copy's folder, and whether a copy's folder is a misplaced one.
        std::filesystem::path bundlePath;
        std::function<bool(const std::filesystem::path&)> isMisplaced;
        // The settings, opened on the first call; none when they cannot be.
        std::function<std::shared_ptr<platform::SettingsStore>()> settings;
        std::function<std::chrono::system_clock::time_point()> now;
        // The copy that started this one for a relaunch.
        std::optional<pid_t> startedBy;
        std::function<void(Outcome)> done;
    };

    static std::shared_ptr<InstanceCheck> make(Parts parts);

    // Claims, and settles; `done` runs once, now or in a later task of the queue.
    void start();

  private:
    explicit InstanceCheck(Parts parts);
    void resolve(platform::OtherInstance other);
    // Whether this copy gives way to `other` (rather than asking it to make way for this one).
    bool handsOverTo(const platform::OtherInstance& other) const;
    // Checks every 0.1 s, at most `checks` times, then `then(terminated)`.
    void waitForEnd(platform::OtherInstance other, int checks, std::function<void(bool)> then);
    // The other copy has ended: claims and launches, or hands over to a copy that came between.
    void takeOver();
    void handOver(const platform::OtherInstance& other);
    void askToSwitch(const platform::OtherInstance& other);
    void finish(Outcome outcome);

    Parts parts_;
    bool finished_ = false;
    platform::Timer waitTimer_;
};

}  // namespace duvela
