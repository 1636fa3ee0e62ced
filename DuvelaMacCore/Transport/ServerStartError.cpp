#include "DuvelaMacCore/Transport/ServerStartError.h"

namespace duvela {

std::string ServerStartError::description() const {
    if (kind == Kind::listener && error) return error->description();
    return "noListenKeys";
}

}  // namespace duvela
