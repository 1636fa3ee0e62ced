// Whether the application starts when the user logs in. The model reads the status after every
// change and shows the error text of a change that failed. Called on the main thread; tests of the
// application use `MemoryLoginItem`.
#pragma once

#include <expected>
#include <string>

namespace duvela::platform {

enum class LoginItemStatus { notRegistered, enabled };

struct LoginItemError {
    enum class Kind {
        noConfigFolder,     // neither XDG_CONFIG_HOME nor HOME names a folder
        invalidExecutable,  // the program's path cannot be written into an entry
        system,             // a file operation failed; `code` is the errno
    };
    Kind kind = Kind::system;
    int code = 0;
    std::string description() const;
    friend bool operator==(const LoginItemError&, const LoginItemError&) = default;
};

class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual LoginItemStatus status() = 0;
    virtual std::expected<void, LoginItemError> enable() = 0;
    // Disabling an item that is not there succeeds.
    virtual std::expected<void, LoginItemError> disable() = 0;
};

}  // namespace duvela::platform
