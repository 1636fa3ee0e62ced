/*
 * Tries to make a virtual display under successive serial numbers until one attempt succeeds or
 * the attempts run out. Each pass searches upwards from the requested serial, leaving out serials
 * already tried and, with the precheck on, identities that are online, then hands a copy of the
 * configuration to the provider. A success carries the handle, the configuration really used and
 * the attempt records; a failure carries the last error.
 */
#include "DuvelaMacCore/Display/DisplayIdentityPlanner.h"

#include <limits>

#include "DuvelaMacCore/Diagnostics/DisplayProbe.h"

namespace duvela::DisplayIdentityPlanner {

std::optional<std::uint32_t> nextSerial(std::uint32_t vendor, std::uint32_t product,
                                        std::uint32_t start,
                                        const std::set<DisplayIdentity>& online,
                                        const std::set<std::uint32_t>& tried, std::uint32_t limit) {
    // The bound is inclusive, so a limit of 16 looks at 17 serials, start to start + 16, and
    // serials already tried use up steps too. The 64-bit sum keeps the search from wrapping to low
    // serials: from 4294967290 it looks at six values and then gives up.
    for (std::uint64_t step = 0; step <= limit; ++step) {
        const std::uint64_t sum = static_cast<std::uint64_t>(start) + step;
        if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        const auto s = static_cast<std::uint32_t>(sum);
        if (tried.contains(s)) continue;
        if (online.empty() || !online.contains(DisplayIdentity{vendor, product, s})) return s;
    }
    return std::nullopt;
}

std::expected<Created, VirtualDisplayError> createDisplay(const VirtualDisplayConfig& config,
                                                          bool precheck, int attempts,
                                                          const std::function<void()>& onTerminate,
                                                          VirtualDisplayProvider& provider,
                                                          platform::DisplaySystem& system) {
    // Zero or a negative count still makes one attempt.
    const int n = std::max(attempts, 1);
    const auto requested = config.serialNumber;
    // Returned as it stands only when the very first search finds no serial, before the provider
    // has been asked.
    auto lastError = VirtualDisplayError::creationFailed("作成を試していない");
    std::set<std::uint32_t> tried;
    JSONValue::Array records;
    for (int attempt = 1; attempt <= n; ++attempt) {
        // The online set is read anew for each attempt, as displays may come or go in between;
        // without the precheck it stays empty and only the tried serials are left out.
        std::set<DisplayIdentity> online;
        if (precheck)
            for (const auto& d : DisplayProbe::allDisplays(system))
                online.insert({d.vendor, d.model, d.serial});
        auto candidate =
            nextSerial(config.vendorID, config.productID, requested, online, tried, maxSerialSteps);
        if (!candidate) return std::unexpected(lastError);
        tried.insert(*candidate);
        // If serial 5 is requested but online, the first attempt uses 6 as online_conflict; if
        // that fails, 7 is recorded as retry_after_failure. The search restarts at 5 each time, so
        // 5 can still come up later as requested once it is no longer online.
        const char* reason = *candidate == requested ? "requested"
                             : !records.empty()      ? "retry_after_failure"
                                                     : "online_conflict";
        auto copy = config;
        copy.serialNumber = *candidate;
        auto made = provider.makeDisplay(copy, onTerminate);
        if (made) {
            records.push_back(
                JSONValue::object({{"serial", *candidate}, {"reason", reason}, {"result", "ok"}}));
            return Created{std::move(*made), std::move(copy), std::move(records)};
        }
        records.push_back(JSONValue::object(
            {{"serial", *candidate}, {"reason", reason}, {"result", made.error().description()}}));
        lastError = made.error();
        // This kind of error does not depend on the serial, so the remaining attempts are given
        // up.
        if (lastError.kind() == VirtualDisplayError::Kind::unavailable)
            return std::unexpected(lastError);
    }
    return std::unexpected(lastError);
}

}  // namespace duvela::DisplayIdentityPlanner
