// The errors the display share engine's own operations end with. Each describes itself with the
// Japanese text the user sees; the failure mapping (EngineFailure) turns them into a phase.
#pragma once

#include <string>

namespace duvela {

struct EngineError {
    enum class Kind { cancelled, modeNotReady, noPermission };
    Kind kind = Kind::cancelled;

    static EngineError cancelled() { return {Kind::cancelled}; }
    static EngineError modeNotReady() { return {Kind::modeNotReady}; }
    static EngineError noPermission() { return {Kind::noPermission}; }

    std::string description() const;
    friend bool operator==(const EngineError&, const EngineError&) = default;
};

}  // namespace duvela
