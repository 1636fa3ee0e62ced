/*
 * Gives each kind of trash failure a fixed sentence, except a system failure, whose text comes
 * from the errno in code.
 */
#include "Platform/Trash/Trash.h"

#include <cstring>

namespace duvela::platform {

std::string TrashError::description() const {
    switch (kind) {
        case Kind::noDataFolder:
            return "no data folder for the trash";
        case Kind::notFound:
            return "the item does not exist";
        case Kind::invalidPath:
            return "the path names no item";
        case Kind::otherFileSystem:
            return "the item is on another file system than the trash";
        case Kind::unsafeTrash:
            return "the trash folder is not a private folder of this user";
        case Kind::system:
            return std::strerror(code);
    }
    // Reached only when kind holds a value outside its enumerators.
    return "trash error";
}

}  // namespace duvela::platform
