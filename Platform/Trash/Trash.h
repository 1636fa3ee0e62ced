// Moving an item to the user's trash, from where the user can put it back. An item is moved, never
// copied and never deleted: whatever cannot be moved stays where it is and the caller hears why.
// A link is moved as the link, never followed. Callable from any thread; tests of the application
// use `RecordingTrash`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace duvela::platform {

struct TrashError {
    enum class Kind {
        noDataFolder,     // neither XDG_DATA_HOME nor HOME names a folder
        notFound,         // nothing at the path
        invalidPath,      // a path that names no item ("/", "..")
        otherFileSystem,  // the item lies on another file system than the trash
        unsafeTrash,      // the trash folder is not a plain folder of this user
        system,           // a file operation failed; `code` is the errno
    };
    Kind kind = Kind::system;
    int code = 0;
    std::string description() const;
    friend bool operator==(const TrashError&, const TrashError&) = default;
};

class Trash {
  public:
    virtual ~Trash() = default;
    // Where the item now lies.
    virtual std::expected<std::filesystem::path, TrashError> moveToTrash(
        const std::filesystem::path& item) = 0;
    // The same for an item that stands in for `place` (a copy swapped out of that place under a
    // temporary name): the trash names it after `place` and puts it back there. A trash that
    // keeps no record of places moves it as itself.
    virtual std::expected<std::filesystem::path, TrashError> moveToTrashAs(
        const std::filesystem::path& item, const std::filesystem::path& place) {
        (void)place;
        return moveToTrash(item);
    }
};

}  // namespace duvela::platform
