// Keeps the application to one running copy per user. The first copy to claim holds the claim for
// its whole run and takes a small fixed set of commands from later copies; a later copy learns who
// holds the claim, can tell when that copy has ended, and can send it a command.
//
// The application owns one `SingleInstance` and uses it on the main thread; commands that arrive
// are delivered as tasks on the main queue. Tests use `ScriptedSingleInstance`.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace duvela::platform {

enum class InstanceCommand {
    reopen,         // the user opened the application again: show the way in
    quitForSwitch,  // quit so that the asking copy can take over
    check,          // nothing to do: taken while the copy runs on, refused once it is quitting
    takeOver,       // pass the claim to the asking copy, which this copy started for a relaunch
};

// The text of a command on the socket, and back; unknown text is no command.
std::string_view wireName(InstanceCommand command);
std::optional<InstanceCommand> parseInstanceCommand(std::string_view text);

// The copy that holds the claim.
struct OtherInstance {
    pid_t pid = 0;
    // Where its program lies; none when it cannot be read (or was deleted since it started).
    std::optional<std::filesystem::path> executable;
    friend bool operator==(const OtherInstance&, const OtherInstance&) = default;
};

struct InstanceError {
    enum class Kind {
        noRuntimeFolder,  // the user has no runtime folder
        unsafeFolder,     // the folder is not the user's own private folder
        system,           // a call failed; `code` is the errno
        unreachable,      // the other copy takes no commands
        refused,          // the other copy did not accept the command
    };
    Kind kind = Kind::system;
    int code = 0;
    std::string description() const;
    friend bool operator==(const InstanceError&, const InstanceError&) = default;
};

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;

    // None when this copy now holds the claim (and takes commands from then on), else the copy
    // that holds it. Claiming again once held answers none.
    virtual std::expected<std::optional<OtherInstance>, InstanceError> claim() = 0;
    // Whether the other copy has ended or given up its claim.
    virtual bool isTerminated(const OtherInstance& other) = 0;
    // Delivers a command to the copy that holds the claim, which accepts it or refuses it.
    virtual std::expected<void, InstanceError> send(const OtherInstance& other,
                                                    InstanceCommand command) = 0;
    // Takes the claim from `holder`, which started this copy for a relaunch and offered it: the
    // claim passes from one to the other with no moment in which a third copy could make it. This
    // copy holds the claim when it succeeds.
    virtual std::expected<void, InstanceError> takeOver(const OtherInstance& holder) = 0;
};

}  // namespace duvela::platform
