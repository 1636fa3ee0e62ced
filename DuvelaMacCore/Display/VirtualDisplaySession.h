// Owns the one live virtual display of a display chain: creates it through the identity planner
// and the provider, waits until the display service lists it with a current mode, makes the
// requested main mode current, switches its mode or refresh rate later, and destroys it, waiting
// until it is gone. Every wait polls on the main thread and runs the event pump between polls, so
// the rest of the program keeps running while the caller is blocked. Main thread only; the
// termination handler it hands the provider only writes a log line, from the provider's queue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaCommon/RunLogger.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Display/VirtualDisplayConfig.h"
#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "Platform/Display/DisplaySystem.h"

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
                          std::shared_ptr<VirtualDisplayProvider> provider, EventPump pump);
    ~VirtualDisplaySession();
    VirtualDisplaySession(const VirtualDisplaySession&) = delete;
    VirtualDisplaySession& operator=(const VirtualDisplaySession&) = delete;

    std::expected<Created, VirtualDisplayError> create(double appearTimeoutSeconds);
    // Seconds until the display left the online list; none without a display or at the time-out.
    std::optional<double> destroy(double goneTimeoutSeconds);
    std::uint32_t displayID() const;
    std::expected<LogFields, VirtualDisplayError> replaceModes(
        const std::vector<LogicalSize>& modes);

    std::pair<ModeSwitch, JSONValue> switchMode(std::int64_t width, std::int64_t height,
                                                bool replaceFirst, bool requireUsable,
                                                double selectWaitSeconds,
                                                double replaceWaitSeconds);
    ModeSwitch selectMode(std::int64_t width, std::int64_t height, bool requireUsable,
                          double waitSeconds);
    RefreshChange changeRefreshRate(double hz, double selectWaitSeconds, double replaceWaitSeconds);

    const VirtualDisplayConfig& config() const { return config_; }
    VirtualDisplayProvider& provider() const { return *provider_; }
    const VirtualDisplayHandle* handle() const { return handle_.get(); }
    const std::optional<DisplayInfo>& initialInfo() const { return initialInfo_; }
    double refreshRate() const { return refreshRate_; }
    bool identityPrecheck() const { return identityPrecheck_; }
    void setIdentityPrecheck(bool on) { identityPrecheck_ = on; }

  private:
    std::optional<double> waitFor(double limitSeconds, const std::function<bool()>& condition);
    bool matchesMain(const DisplayInfo& info) const;

    std::shared_ptr<RunLogger> logger_;
    VirtualDisplayConfig config_;
    std::shared_ptr<platform::DisplaySystem> system_;
    std::shared_ptr<VirtualDisplayProvider> provider_;
    EventPump pump_;
    bool identityPrecheck_ = true;
    std::unique_ptr<VirtualDisplayHandle> handle_;
    std::optional<DisplayInfo> initialInfo_;
    double refreshRate_;
};

}  // namespace duvela
