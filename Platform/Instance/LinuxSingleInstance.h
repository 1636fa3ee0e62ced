// The claim as a record lock on "instance.lock" and the commands over "instance.sock", both in a
// folder of the application's own inside the user's runtime folder ($XDG_RUNTIME_DIR, or a private
// folder of this user's in the temporary folder where the session names none), which must be a
// private folder of this user. The kernel tells who holds the lock, and ends the lock with the
// process, so a crashed copy never blocks the next one. A command is taken only from a process of
// the same user (checked on the socket, not trusted from the message) and only from a fixed set;
// the sender in turn checks that the socket's owner is the copy that holds the lock.
//
// Every attempt on the lock is made under a second lock, "instance.gate", held only for the
// attempt. A copy that takes over the claim from the copy that started it for a relaunch holds the
// gate while the holder lets go and it takes the lock, so no third copy starting meanwhile can
// slip in between the two.
//
// A thread of its own takes the commands; each goes to the main queue once one is given (those
// that come before wait for it). The thread ends with the object or with a hand-over. One object
// per process: a record lock belongs to the process, and a second object that opened the same file
// would drop it on closing.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Instance/SingleInstance.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class LinuxSingleInstance final : public SingleInstance {
  public:
    using CommandHandler = std::function<void(InstanceCommand)>;

    // `runtimeRoot`: the user's runtime folder, none when the user has none; the claim lives in
    // its sub-folder `appId`. Commands wait until `deliverCommands` names where they go.
    LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot, std::string appId);
    // As above, with the commands run by `onCommand` on `main`, which outlives this object.
    LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot, std::string appId,
                        Queue& main, CommandHandler onCommand);
    ~LinuxSingleInstance() override;
    LinuxSingleInstance(const LinuxSingleInstance&) = delete;
    LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

    // $XDG_RUNTIME_DIR when it is set to an absolute path. Otherwise a folder of this user's own
    // in the temporary folder ($TMPDIR when absolute, else /tmp), made private here; an error
    // when what stands there is not this user's private folder.
    static std::expected<std::filesystem::path, InstanceError> runtimeFolderFromEnvironment();

    // From now on each command runs by `onCommand` on `main` (which outlives this object), those
    // taken before first, in the order they came. Main thread.
    void deliverCommands(Queue& main, CommandHandler onCommand);

    std::expected<std::optional<OtherInstance>, InstanceError> claim() override;
    bool isTerminated(const OtherInstance& other) override;
    std::expected<void, InstanceError> send(const OtherInstance& other,
                                            InstanceCommand command) override;
    std::expected<void, InstanceError> takeOver(const OtherInstance& holder) override;
    // This copy is quitting: a later copy's reopen and check are refused from now on, so that copy
    // waits for this one's end rather than handing over to it. Any thread.
    void markQuitting() { quitting_ = true; }

    // A relaunch is starting a new copy: a child of this process may take the claim over, and
    // meanwhile this copy, on its way out, refuses a reopen and a check as while quitting.
    void offerToChild() { offering_ = true; }
    // The relaunch failed: the offer ends, and a claim the new copy took before it ended is made
    // again. Answers as `claim` does. Main thread.
    std::expected<std::optional<OtherInstance>, InstanceError> keepClaim();

  private:
    std::expected<void, InstanceError> openFolder();
    // Tries the lock once; true when this copy holds it now (errno says why not).
    bool tryLock();
    std::expected<void, InstanceError> listen();
    void serve();
    // False when the claim has passed to another copy: the thread then ends.
    bool answer(int connection);
    void deliver(InstanceCommand command);
    // The process that holds the lock now, none when it is free.
    std::optional<pid_t> holder() const;
    // After a hand-over: the ended thread and its descriptors go.
    void endServing();

    std::optional<std::filesystem::path> folder_;
    std::mutex deliveryMutex_;
    Queue* main_ = nullptr;
    std::shared_ptr<CommandHandler> onCommand_;
    std::vector<InstanceCommand> waiting_;
    int lockFD_ = -1;
    int gateFD_ = -1;
    std::atomic<bool> holding_ = false;
    std::atomic<bool> quitting_ = false;
    std::atomic<bool> offering_ = false;
    int listenFD_ = -1;
    int stopFD_ = -1;
    std::thread thread_;
    pid_t otherPid_ = 0;
    int otherPidFD_ = -1;
};

}  // namespace duvela::platform
