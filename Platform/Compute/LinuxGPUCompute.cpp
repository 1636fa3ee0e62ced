#include "Platform/Compute/GPUCompute.h"

namespace duvela::platform {

// The host encodes and captures on the CPU; no GPU compute interface is linked, so the warmer
// takes its failure path and streaming goes on without it.
std::expected<std::unique_ptr<WarmupKernel>, std::string> LinuxGPUCompute::makeWarmupKernel(
    std::int64_t) {
    return std::unexpected(std::string("no GPU compute device"));
}

}  // namespace duvela::platform
