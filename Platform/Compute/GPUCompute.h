// The GPU compute service behind the GPU warmer: one small kernel dispatched in a loop keeps the
// GPU from dropping to a low clock between captured frames. A dispatch waits until the GPU has
// finished and reports how long it ran.
//
// LinuxGPUCompute reports that no compute device is available here; CountingGPUCompute counts
// what a test's warmer made and dispatched. Kernels are made and dispatched on the warmer's own
// thread; the service may be shared across threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace duvela::platform {

class WarmupKernel {
  public:
    virtual ~WarmupKernel() = default;
    // One dispatch of `iterations` rounds of arithmetic over the kernel's buffer, waiting until it
    // completes: the GPU's execution time in seconds, or none when no command could be made (the
    // pass dispatched nothing).
    virtual std::optional<double> dispatch(std::int32_t iterations) = 0;
};

class GPUCompute {
  public:
    virtual ~GPUCompute() = default;
    // A kernel over a buffer of `threadCount` floats, one GPU thread each; or why none can be made.
    virtual std::expected<std::unique_ptr<WarmupKernel>, std::string> makeWarmupKernel(
        std::int64_t threadCount) = 0;
};

class LinuxGPUCompute final : public GPUCompute {
  public:
    std::expected<std::unique_ptr<WarmupKernel>, std::string> makeWarmupKernel(
        std::int64_t threadCount) override;
};

// Counts kernels made and dispatches run; fails to make kernels while `unavailable` is set, and
// reports each dispatch as `busySeconds` of GPU time.
class CountingGPUCompute final : public GPUCompute {
  public:
    std::expected<std::unique_ptr<WarmupKernel>, std::string> makeWarmupKernel(
        std::int64_t threadCount) override {
        ++makes;
        if (unavailable) return std::unexpected(std::string("no device"));
        lastThreadCount = threadCount;
        return std::make_unique<Kernel>(*this);
    }

    std::atomic<bool> unavailable{false};
    std::atomic<int> makes{0};
    std::atomic<std::int64_t> dispatches{0};
    std::atomic<std::int64_t> lastThreadCount{0};
    std::atomic<std::int32_t> lastIterations{0};
    std::atomic<double> busySeconds{0.001};

  private:
    class Kernel final : public WarmupKernel {
      public:
        explicit Kernel(CountingGPUCompute& owner) : owner_(owner) {}
        std::optional<double> dispatch(std::int32_t iterations) override {
            owner_.lastIterations = iterations;
            ++owner_.dispatches;
            return owner_.busySeconds.load();
        }

      private:
        CountingGPUCompute& owner_;
    };
};

}  // namespace duvela::platform
