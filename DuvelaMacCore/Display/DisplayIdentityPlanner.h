// Makes the virtual display through the provider while choosing its serial number: the requested
// serial when no online display reports the same identity, the next free one when one does, and
// an untried one after a failed creation. Keeps one record per attempt for the run log. Main
// thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "DuvelaCommon/JSONValue.h"
#include "DuvelaMacCore/Display/VirtualDisplayProvider.h"
#include "Platform/Display/DisplaySystem.h"

namespace duvela {

struct DisplayIdentity {
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t serial = 0;
    auto operator<=>(const DisplayIdentity&) const = default;
};

namespace DisplayIdentityPlanner {

inline constexpr std::uint32_t maxSerialSteps = 16;

struct Created {
    std::unique_ptr<VirtualDisplayHandle> handle;
    VirtualDisplayConfig config;  // with the serial used
    JSONValue::Array attempts;
};

std::optional<std::uint32_t> nextSerial(std::uint32_t vendor, std::uint32_t product,
                                        std::uint32_t start,
                                        const std::set<DisplayIdentity>& online,
                                        const std::set<std::uint32_t>& tried, std::uint32_t limit);

std::expected<Created, VirtualDisplayError> createDisplay(const VirtualDisplayConfig& config,
                                                          bool precheck, int attempts,
                                                          const std::function<void()>& onTerminate,
                                                          VirtualDisplayProvider& provider,
                                                          platform::DisplaySystem& system);

}  // namespace DisplayIdentityPlanner

}  // namespace duvela
