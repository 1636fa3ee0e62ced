/*
 * Turns commands into their socket text and back, and errors into English text. `wireName` is the
 * only table of the texts: the parser compares against its results, so the two directions cannot
 * drift apart.
 */
#include "Platform/Instance/SingleInstance.h"

#include <cstring>

namespace duvela::platform {

std::string_view wireName(InstanceCommand command) {
    switch (command) {
        case InstanceCommand::reopen:
            return "reopen";
        case InstanceCommand::quitForSwitch:
            return "quit-for-switch";
        case InstanceCommand::check:
            return "check";
        case InstanceCommand::takeOver:
            return "take-over";
    }
    return "";
}

// The match is exact: "check" is a command, "Check" or "check" with a newline is none. A new
// command must join this list as well, or its text is never recognised.
std::optional<InstanceCommand> parseInstanceCommand(std::string_view text) {
    for (const auto command : {InstanceCommand::reopen, InstanceCommand::quitForSwitch,
                               InstanceCommand::check, InstanceCommand::takeOver})
        if (text == wireName(command)) return command;
    return std::nullopt;
}

std::string InstanceError::description() const {
    switch (kind) {
        case Kind::noRuntimeFolder:
            return "no runtime folder";
        case Kind::unsafeFolder:
            return "the instance folder is not private to this user";
        case Kind::system:
            return std::string("instance check failed: ") + std::strerror(code);
        case Kind::unreachable:
            return "the running copy takes no commands";
        case Kind::refused:
            return "the running copy refused the command";
    }
    return "instance check failed";
}

}  // namespace duvela::platform
