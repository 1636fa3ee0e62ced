// Why the display share engine failed: a kind and a detail text, compared by both. The engine
// publishes it in its failed phase; the pairing watch shows it for the phone it follows.
#pragma once

#include <string>

namespace duvela {

struct EngineFailure {
    enum class Kind { listen, permission, display, capture, encoder, setup, unsupported, other };
    Kind kind = Kind::other;
    std::string detail;
    bool operator==(const EngineFailure&) const = default;
};

}  // namespace duvela
