// Notices an external monitor that keeps dropping out and coming back while the virtual display
// runs above 60 Hz: three additions of other displays within a minute raise one alert, at most one
// a minute, and additions just after a wake are ignored. A plain value the engine owns on its main
// thread; times are seconds of the monotonic clock, passed in.
//
// Also holds the fixed text of the failure shown when the system removed the engine's own virtual
// display, by which the interface recognises that failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"
#include "DuvelaMacCore/Engine/EngineFailure.h"

namespace duvela {

class ExternalDisplayFlapDetector {
  public:
    static constexpr std::size_t maxIDs = 8;

    ExternalDisplayFlapDetector(std::int64_t threshold = 3, double windowS = 60.0,
                                double wakeGraceS = 10.0);

    // A reconfiguration of display `displayID` with its change-flag names; true when an alert is
    // raised now.
    bool record(std::uint32_t displayID, std::span<const std::string> flags, double nowS);
    void noteWake(double nowS) { lastWakeS_ = nowS; }
    // Forgets the additions and the last alert; the last wake stays.
    void reset();

    std::int64_t threshold() const { return threshold_; }
    double windowS() const { return windowS_; }
    double wakeGraceS() const { return wakeGraceS_; }
    const std::vector<double>& times() const { return times_; }
    std::optional<double> lastWakeS() const { return lastWakeS_; }
    std::optional<double> lastAlertS() const { return lastAlertS_; }
    const std::vector<std::uint32_t>& ids() const { return ids_; }

    // The fields of "external_display_unstable": the recent additions, the window, the virtual
    // display's rate, the displays seen and every online display (serials only of this system's
    // own virtual displays).
    LogFields alertFields(double refreshHz, std::span<const DisplayInfo> online) const;

    static const std::string& noticeText();
    static bool isRemovalNotice(EngineFailure::Kind kind, std::string_view detail);
    static EngineFailure removalFailure();

    friend bool operator==(const ExternalDisplayFlapDetector&,
                           const ExternalDisplayFlapDetector&) = default;

  private:
    std::int64_t threshold_;
    double windowS_;
    double wakeGraceS_;
    std::vector<double> times_;
    std::optional<double> lastWakeS_;
    std::optional<double> lastAlertS_;
    std::vector<std::uint32_t> ids_;
};

}  // namespace duvela
