// The display service's test double: displays, modes and answers set by the test, kept in memory.
// Virtual displays made through it get ids from 1000 on and follow the same mode rules as the X
// backend (HiDPI doubles, maximum pixel sides). Arrangement transactions record their origins;
// reconfiguration callbacks run when the test calls notify(). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Display/DisplaySystem.h"
#include "Platform/Display/VirtualDisplayBackend.h"

namespace duvela::platform {

class ScriptedDisplaySystem final : public DisplaySystem, public VirtualDisplayBackend {
  public:
    struct Display {
        DisplayFacts facts;
        std::vector<DisplayModeFacts> modes;
        std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
        std::function<void()> terminated;
    };

    std::vector<Display> displays;  // the main display first
    bool onlineQueryFails = false;
    // The answer of beginConfiguration: its error, or whether it yields a transaction.
    std::optional<DisplayError> beginError;
    bool beginYieldsTransaction = true;
    std::optional<DisplayError> setOriginError;
    // Origins applied by completed transactions, in order.
    std::vector<std::pair<DisplayID, std::pair<std::int32_t, std::int32_t>>> appliedOrigins;
    bool cancelled = false;
    std::optional<DisplayError> setModeError;
    bool setModeTakesEffect = true;
    bool createFails = false;
    bool applyAnswer = true;
    // Which listed mode applying settings makes current (the first by default).
    std::size_t applyCurrentIndex = 0;
    // When set, the rate every current mode reports (0: a display that reports none).
    std::optional<double> reportedRefresh;
    DisplayID nextVirtualID = 1000;
    std::vector<DisplayID> removed;
    std::vector<WindowFacts> windows;
    int processCalls = 0;
    std::function<void(double)> onProcess;

    Display* find(DisplayID id);
    // Adds a host display of scale 1 with one mode of its size.
    void addHost(DisplayID id, PointRect bounds, double refresh = 60);
    void notify(DisplayID id, std::uint32_t flags);
    std::size_t callbackCount() const { return callbacks_.size(); }

    std::optional<std::vector<DisplayID>> onlineDisplays() override;
    DisplayID mainDisplay() override;
    std::optional<DisplayFacts> facts(DisplayID display) override;
    std::optional<std::vector<DisplayModeFacts>> modes(DisplayID display) override;
    DisplayOutcome setMode(DisplayID display, const DisplayModeFacts& mode) override;
    std::expected<std::unique_ptr<DisplayConfiguration>, DisplayError> beginConfiguration()
        override;
    std::vector<WindowFacts> onScreenWindows() override { return windows; }
    std::uint64_t addReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(std::uint64_t token) override;
    void processEvents(double seconds) override;

    std::optional<DisplayID> createVirtualDisplay(const VirtualDisplayRequest& request) override;
    bool applyVirtualDisplaySettings(DisplayID display, bool hiDPI,
                                     const std::vector<VirtualDisplayModeRequest>& modes) override;
    void removeVirtualDisplay(DisplayID display) override;

  private:
    std::map<std::uint64_t, ReconfigurationCallback> callbacks_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace duvela::platform
