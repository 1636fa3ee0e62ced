/*
 * Checks the engine's options before a chain is built from them, stopping at the first field out
 * of range and naming it. A linger time is corrected instead of refused, and the result is a
 * changed copy, so the caller's options stay as they were.
 */
#include "DuvelaMacCore/Engine/EngineOptions.h"

#include <cmath>

#include "DuvelaMacCore/Engine/LingerRules.h"
#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/PacketHeader.h"

namespace duvela {

namespace {

constexpr std::int64_t largestSide = 16384;

}  // namespace

std::string EngineOptions::Invalid::description() const {
    return "エンジンの設定が正しくありません: " + field;
}

std::expected<EngineOptions, EngineOptions::Invalid> EngineOptions::validated() const {
    if (fps < 1 || fps > 240) return std::unexpected(Invalid{"fps"});
    // A datagram carries the packet header and at least one byte, and never exceeds what the
    // phone reads.
    if (datagramSize <= static_cast<std::int64_t>(PacketHeader::size) ||
        datagramSize > static_cast<std::int64_t>(Fragmenter::defaultDatagramSize))
        return std::unexpected(Invalid{"datagramSize"});
    if (maxInFlight < 1 || maxInFlight > 64) return std::unexpected(Invalid{"maxInFlight"});
    if (initialPreset.width < 1 || initialPreset.height < 1 || initialPreset.width > largestSide ||
        initialPreset.height > largestSide)
        return std::unexpected(Invalid{"initialPreset"});
    // The finite check is needed for NaN, which is neither at most 0 nor above 240 and would pass
    // both comparisons.
    if (!std::isfinite(displayRefresh) || displayRefresh <= 0 || displayRefresh > 240)
        return std::unexpected(Invalid{"displayRefresh"});
    EngineOptions valid = *this;
    valid.lingerS = LingerRules::validSeconds(lingerS);
    return valid;
}

}  // namespace duvela
