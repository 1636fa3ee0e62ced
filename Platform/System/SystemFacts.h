// What the machine says about itself: model, CPU, memory, power sources, lid, thermal pressure and
// GPU load. The system probes of the engine read it on the main thread; every call asks afresh and
// never fails: what the machine cannot tell is absent. LinuxSystemFacts reads /proc and /sys;
// FixedSystemFacts answers what a test set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::platform {

// One power source as the machine describes it; members it does not give are absent.
struct PowerSourceDescription {
    std::optional<std::string> type;              // "InternalBattery" for the machine's battery
    std::optional<std::string> powerSourceState;  // "Battery Power" or "AC Power"
    std::optional<std::int64_t> currentCapacity;
    std::optional<std::int64_t> maxCapacity;
    std::optional<std::int64_t> currentMA;
    std::optional<std::int64_t> voltageMV;
};

class SystemFacts {
  public:
    virtual ~SystemFacts() = default;
    // A named system value: "kern.osversion" (the kernel's build), "hw.model" (the machine's
    // model), "machdep.cpu.brand_string" (the CPU); none for a name the machine does not have.
    virtual std::optional<std::string> sysctlString(std::string_view name) = 0;
    // Major, minor and patch of the operating system's kernel, joined by ".".
    virtual std::string osVersion() = 0;
    // The distribution's name and version as os-release gives them ("Debian GNU/Linux 12
    // (bookworm)"); none when it says nothing.
    virtual std::optional<std::string> distribution() = 0;
    virtual std::uint64_t physicalMemoryBytes() = 0;
    virtual std::int64_t activeProcessorCount() = 0;
    // The type of the source that supplies power now ("AC Power", "Battery Power").
    virtual std::optional<std::string> powerSourceType() = 0;
    virtual bool lowPowerMode() = 0;
    // 0 nominal, 1 fair, 2 serious, 3 critical; -1 when the machine gives no reading.
    virtual std::int64_t thermalState() = 0;
    // None when the machine has no power-source listing.
    virtual std::optional<std::vector<PowerSourceDescription>> powerSources() = 0;
    virtual std::optional<bool> lidClosed() = 0;
    virtual std::optional<std::int64_t> gpuUtilizationPercent() = 0;
};

class FixedSystemFacts final : public SystemFacts {
  public:
    std::optional<std::string> model, cpu, kernelBuild;
    std::string version = "6.1.0";
    std::optional<std::string> distributionName;
    std::uint64_t memoryBytes = 8ull << 30;
    std::int64_t processors = 8;
    std::optional<std::string> powerType;
    bool lowPower = false;
    std::int64_t thermal = 0;
    std::optional<std::vector<PowerSourceDescription>> sources;
    std::optional<bool> lid;
    std::optional<std::int64_t> gpu;

    std::optional<std::string> sysctlString(std::string_view name) override {
        if (name == "hw.model") return model;
        if (name == "machdep.cpu.brand_string") return cpu;
        if (name == "kern.osversion") return kernelBuild;
        return std::nullopt;
    }
    std::string osVersion() override { return version; }
    std::optional<std::string> distribution() override { return distributionName; }
    std::uint64_t physicalMemoryBytes() override { return memoryBytes; }
    std::int64_t activeProcessorCount() override { return processors; }
    std::optional<std::string> powerSourceType() override { return powerType; }
    bool lowPowerMode() override { return lowPower; }
    std::int64_t thermalState() override { return thermal; }
    std::optional<std::vector<PowerSourceDescription>> powerSources() override { return sources; }
    std::optional<bool> lidClosed() override { return lid; }
    std::optional<std::int64_t> gpuUtilizationPercent() override { return gpu; }
};

}  // namespace duvela::platform
