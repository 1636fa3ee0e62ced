// Why the stream server could not start: no key to listen with, or a listener that would not
// open. A plain value that the engine passes on from its start.
#pragma once

#include <optional>
#include <string>

#include "Platform/Net/NetTypes.h"

namespace duvela {

struct ServerStartError {
    enum class Kind { noListenKeys, listener };
    Kind kind = Kind::noListenKeys;
    std::optional<platform::NetError> error;  // the listener's, for `listener`

    std::string description() const;  // for the logs
    std::string shownText() const;    // for the person, in Japanese
};

}  // namespace duvela
