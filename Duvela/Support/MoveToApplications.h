// Installing the running copy as the per-user install, ~/Applications/Duvela, and relaunching from
// there; and switching the login item. The copy is made into a hidden sibling of the destination,
// its signature verified, and only then swapped in with one rename; the old copy then goes to the
// trash. Any failure removes the staged copy and leaves the old one where it was: the person is
// never left without a working copy; a stop at any step leaves the old copy in its place or under a
// name the next start's clean-up sends to the trash, never one it deletes. Main queue for the flow;
// the file work runs on `work`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Duvela/Model/MoveFailureNote.h"
#include "DuvelaCommon/RunLogger.h"
#include "Platform/LoginItem/LoginItem.h"
#include "Platform/Runtime/Queue.h"
#include "Platform/Trash/Trash.h"

namespace duvela {

// The build number in a copy's build-info.json, the file the copy checks read; 0 when missing,
// unreadable or negative.
std::int64_t bundleBuild(const std::filesystem::path& copy);

// What a copy's build information says of it: its version text and its build number (0 when it
// cannot be read).
struct CopyBuild {
    std::optional<std::string> version;
    std::int64_t build = 0;
    friend bool operator==(const CopyBuild&, const CopyBuild&) = default;
};

struct ApplicationsProbe {
    bool exists = false;
    bool sameSigner = true;
    bool older = false;
    // The copy in place and this one, as the replace question names them.
    CopyBuild installed;
    CopyBuild running;
    friend bool operator==(const ApplicationsProbe&, const ApplicationsProbe&) = default;
};

// What becomes of the replaced copy when the trash refuses it (the install on another file system
// than the trash, a trash folder that is not the user's own). A move was asked to send it to the
// trash: it goes back in its place and the move fails. An update that has been downloaded and
// verified goes ahead and keeps the old copy beside the install, hidden.
enum class RefusedTrash { putBack, keepBeside };

struct MoveResult {
    bool signatureOK = false;
    std::int64_t quarantineCleared = 0;  // no quarantine attribute here: always 0
};

// Why a swap did not take, in the person's words: the reason, the file it concerns (the install's
// own path for what was being made beside it), and where a replaced copy was kept when it could
// neither go to the trash nor back.
struct MoveFailure {
    MoveFailureNote::Kind kind = MoveFailureNote::Kind::copy;
    std::string reason;
    std::filesystem::path file;
    std::filesystem::path keptAt;
    // One line for the run log and the update's refusal.
    std::string description() const;
};

// The points a swap passes, in order: the new copy staged and verified, then (replacing a copy)
// named as the old one will be, exchanged with it, and, when the trash refused the old one and it
// goes back, put back. A stop just after any of them leaves nothing the next start's clean-up
// cannot settle.
enum class SwapStep { staged, named, exchanged, putBack };

using Verifier = std::function<bool(const std::filesystem::path&)>;

ApplicationsProbe inspectApplicationsCopy(const std::filesystem::path& destination,
                                          const std::filesystem::path& source,
                                          const Verifier& verified);
// Copies (when `copy`) through a hidden sibling, verifies, swaps, trashes the old copy. `files`
// names what of `source` makes the copy (`CopyChecks::runtimeFiles`; the signature files come
// along where `source` has them); none: the whole folder. The install's files get a program's
// modes whatever the umask: folders and programs 0755, the rest 0644. `passed` hears each step as
// it is done.
std::expected<MoveResult, MoveFailure> installIntoApplications(
    bool copy, bool exists, const std::filesystem::path& destination,
    const std::filesystem::path& source, const Verifier& verified, platform::Trash& trash,
    RefusedTrash refused, const std::vector<std::string>& files = {},
    const std::function<void(SwapStep)>& passed = {});

// The check of a copy where no signer is built in: `copy` holds exactly the named files `source`
// has (and its signature files, where it has them), byte for byte, and nothing else.
bool holdsSameFiles(const std::filesystem::path& copy, const std::filesystem::path& source,
                    const std::vector<std::string>& files);

// Settles what a swap into `destination` that was cut off left beside it, each a hidden folder
// named after the install with 16 hexadecimal digits: a staged copy is removed, a replaced copy
// goes to the trash as the install (one the trash refuses stays for the next start). Anything else
// there stays.
void clearUnfinishedSwaps(const std::filesystem::path& destination, platform::Trash& trash);

class MoveToApplications : public std::enable_shared_from_this<MoveToApplications> {
  public:
    struct Question {
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
        friend bool operator==(const Question&, const Question&) = default;
    };
    // Says what is true of the copy in place: a build with a signer speaks of signatures; one
    // without (a developer's) has none to compare. Otherwise it says what the versions of the two
    // copies tell: an older or a newer version only where the version is older or newer, the
    // same version in another build where only the builds differ.
    static Question replaceQuestion(const ApplicationsProbe& probe, bool signedBuild);

    struct Services {
        std::shared_ptr<platform::MainQueue> main;
        std::shared_ptr<platform::Queue> work;
        std::shared_ptr<RunLogger> logger;
        std::filesystem::path source;       // the running copy
        std::filesystem::path destination;  // ~/Applications/Duvela
        // What of `source` makes a copy (`CopyChecks::runtimeFiles`); none: the whole folder.
        std::vector<std::string> files;
        std::shared_ptr<platform::Trash> trash;
        Verifier verified;
        // `verified` checks the signer; otherwise it compares the copies' bytes.
        bool signedBuild = false;
        // Answers the chosen button's index on the main queue.
        std::function<void(const Question&, std::function<void(std::size_t)>)> ask;
        // The model's fields and actions.
        std::function<bool()> blocked;  // demo, or a relaunch under way
        std::function<void(bool)> setMoving;
        // The move did not take: the note says what happened and where both copies are.
        std::function<void(const MoveFailureNote&)> markFailed;
        std::function<void()> storeMovedAt;
        // Starts the copy at this folder and quits this one.
        std::function<void(const std::filesystem::path&)> relaunch;
    };

    static std::shared_ptr<MoveToApplications> make(Services services);
    void moveToApplications();
    bool moving() const { return moving_; }
    // Settles, on the work queue, what a move or an update cut off half-way left beside the
    // install (the free `clearUnfinishedSwaps`): every run's start, before anything is moved.
    void clearUnfinishedSwaps();

  private:
    explicit MoveToApplications(Services services) : services_(std::move(services)) {}
    void decide(ApplicationsProbe probe);
    void install(bool copy, bool exists);
    void outcome(std::expected<MoveResult, MoveFailure> result, bool copied, bool existed);
    void fail(MoveFailureNote note);
    void setMoving(bool value);
    void log(std::string_view event, LogFields fields = {});

    Services services_;
    bool moving_ = false;
};

// The login item switch: nothing from a misplaced copy when turning on; the error text to show
// after a failure ("変えられませんでした（…）"), none after a success.
struct LaunchAtLoginOutcome {
    bool changed = false;
    std::optional<std::string> errorText;
};
LaunchAtLoginOutcome setLaunchAtLogin(platform::LoginItem& item, bool on,
                                      bool runningFromMisplacedCopy, RunLogger* logger);

}  // namespace duvela
