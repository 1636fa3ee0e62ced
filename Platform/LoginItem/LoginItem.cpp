#include "Platform/LoginItem/LoginItem.h"

#include <cstring>

namespace duvela::platform {

std::string LoginItemError::description() const {
    switch (kind) {
        case Kind::noConfigFolder:
            return "no configuration folder";
        case Kind::invalidExecutable:
            return "the program's path cannot start at login";
        case Kind::system:
            return std::strerror(code);
    }
    return "login item error";
}

}  // namespace duvela::platform
