// The machine's facts from /proc and /sys: model from DMI, CPU from cpuinfo, batteries and mains
// from power_supply, the lid from ACPI, thermal pressure from the thermal zones' trip points, and
// GPU load where the DRM driver offers gpu_busy_percent. `root` is "/" except in tests, which
// lay out a tree of their own.
#pragma once

#include <filesystem>

#include "Platform/System/SystemFacts.h"

namespace duvela::platform {

class LinuxSystemFacts final : public SystemFacts {
  public:
    explicit LinuxSystemFacts(std::filesystem::path root = "/") : root_(std::move(root)) {}

    std::optional<std::string> sysctlString(std::string_view name) override;
    std::string osVersion() override;
    std::optional<std::string> distribution() override;
    std::uint64_t physicalMemoryBytes() override;
    std::int64_t activeProcessorCount() override;
    std::optional<std::string> powerSourceType() override;
    bool lowPowerMode() override;
    std::int64_t thermalState() override;
    std::optional<std::vector<PowerSourceDescription>> powerSources() override;
    std::optional<bool> lidClosed() override;
    std::optional<std::int64_t> gpuUtilizationPercent() override;

  private:
    std::filesystem::path path(std::string_view relative) const;
    std::filesystem::path root_;
};

}  // namespace duvela::platform
