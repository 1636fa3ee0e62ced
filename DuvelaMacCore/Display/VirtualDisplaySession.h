// Owns the one live virtual display of a display chain: creates it through the identity planner
// and the provider, waits until the display service lists it with a current mode, makes the
// requested main mode current, switches its mode or refresh rate later, and destroys it, waiting
// until it is gone. Every call returns at once and reports through its completion, on the main
// queue, when the display shows the change or the wait ran out, so the rest of the program keeps
// running while the caller waits. Every wait asks its condition every `pollSliceSeconds`. Main
// queue only; the termination handler it hands the provider only writes a log line, from the
// provider's queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "Platform/Display/DisplaySystem.h"
#include "Platform/Runtime/Queue.h"

namespace duvela {

class VirtualDisplaySession {
  public:
    struct Created {
        std::uint32_t displayID = 0;
        std::optional<double> appearSeconds;
        DisplayInfo info;
        bool modeMatches = false;
        bool modeSelected = false;
    };

    struct ModeSwitch {
        std::optional<std::int32_t> status;
        double selectCallMs = 0;
        std::optional<double> reportedMs;
        DisplayInfo info;
        JSONValue logFields() const;
    };

    struct RefreshChange {
        bool ok = false;
        std::optional<double> reachedMs;
        bool usedSelect = false;
        DisplayInfo before;
        DisplayInfo after;
        JSONValue replace;
        JSONValue logFields() const;
    };

    static constexpr double pollSliceSeconds = 0.01;

    VirtualDisplaySession(std::shared_ptr<RunLogger> logger, VirtualDisplayConfig config,
                          std::shared_ptr<platform::DisplaySystem> system,
                          std::shared_ptr<VirtualDisplayProvider> provider,
                          std::shared_ptr<platform::MainQueue> main);
    ~VirtualDisplaySession();
    VirtualDisplaySession(const VirtualDisplaySession&) = delete;
    VirtualDisplaySession& operator=(const VirtualDisplaySession&) = delete;

    // The completions run on the main queue (at once when nothing had to be waited for), never
    // after the session is gone.
    void create(double appearTimeoutSeconds,
                std::function<void(std::expected<Created, VirtualDisplayError>)> done);
    // The display is released at once (displayID() is 0 on return); `done` gets the seconds
    // until it left the online list, none without a display or at the time-out.
    void destroy(double goneTimeoutSeconds, std::function<void(std::optional<double>)> done);
    std::uint32_t displayID() const;
    std::expected<LogFields, VirtualDisplayError> replaceModes(
        const std::vector<LogicalSize>& modes);

    void switchMode(std::int64_t width, std::int64_t height, bool replaceFirst, bool requireUsable,
                    double selectWaitSeconds, double replaceWaitSeconds,
                    std::function<void(ModeSwitch, JSONValue replaceOutcome)> done);
    void selectMode(std::int64_t width, std::int64_t height, bool requireUsable, double waitSeconds,
                    std::function<void(ModeSwitch)> done);
    void changeRefreshRate(double hz, double selectWaitSeconds, double replaceWaitSeconds,
                           std::function<void(RefreshChange)> done);

    const VirtualDisplayConfig& config() const { return config_; }
    VirtualDisplayProvider& provider() const { return *provider_; }
    const VirtualDisplayHandle* handle() const { return handle_.get(); }
    const std::optional<DisplayInfo>& initialInfo() const { return initialInfo_; }
    double refreshRate() const { return refreshRate_; }
    bool identityPrecheck() const { return identityPrecheck_; }
    void setIdentityPrecheck(bool on) { identityPrecheck_ = on; }

  private:
    struct CreateSteps;
    void waitForMode(std::shared_ptr<CreateSteps> steps);
    void selectMainMode(std::shared_ptr<CreateSteps> steps);
    void finishCreate(std::shared_ptr<CreateSteps> steps);

    // `done` runs with the seconds until the condition held, or none once the limit passed.
    void waitThen(double limitSeconds, std::function<bool()> condition,
                  std::function<void(std::optional<double>)> done);
    bool matchesMain(const DisplayInfo& info) const;

    std::shared_ptr<RunLogger> logger_;
    VirtualDisplayConfig config_;
    std::shared_ptr<platform::DisplaySystem> system_;
    std::shared_ptr<VirtualDisplayProvider> provider_;
    std::shared_ptr<platform::MainQueue> main_;
    // Waits of waitThen still running; the session's end cancels them (on the main queue, so none
    // of their steps runs afterwards).
    struct PendingWait;
    std::map<std::uint64_t, std::shared_ptr<PendingWait>> waits_;
    std::uint64_t nextWait_ = 1;
    bool identityPrecheck_ = true;
    std::unique_ptr<VirtualDisplayHandle> handle_;
    std::optional<DisplayInfo> initialInfo_;
    double refreshRate_;
};

}  // namespace duvela
