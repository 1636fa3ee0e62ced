// The symbol and title that name a connection route on screen.
#pragma once

#include <string>

#include "DuvelaProtocol/ConnectionRoute.h"

namespace duvela {

struct ConnectionRouteDisplay {
    std::string symbol;
    std::string title;

    static ConnectionRouteDisplay of(ConnectionRoute route);
};

}  // namespace duvela
