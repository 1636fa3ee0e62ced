// The claim as a record lock on "instance.lock" and the commands over "instance.sock", both in a
// folder of the application's own inside the user's runtime folder ($XDG_RUNTIME_DIR), which must
// be a private folder of this user. The kernel tells who holds the lock, and ends the lock with the
// process, so a crashed copy never blocks the next one. A command is taken only from a process of
// the same user (checked on the socket, not trusted from the message) and only from a fixed set;
// the sender in turn checks that the socket's owner is the copy that holds the lock.
//
// A thread of its own takes the commands and posts each to the main queue; it ends with the
// object. One object per process: a record lock belongs to the process, and a second object that
// opened the same file would drop it on closing.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Instance/SingleInstance.h"
#include "Platform/Runtime/Queue.h"

namespace duvela::platform {

class LinuxSingleInstance final : public SingleInstance {
  public:
    using CommandHandler = std::function<void(InstanceCommand)>;

    // `runtimeRoot`: the user's runtime folder, none when the user has none; the claim lives in
    // its sub-folder `appId`. `onCommand` runs on `main`, which outlives this object.
    LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot, std::string appId,
                        Queue& main, CommandHandler onCommand);
    ~LinuxSingleInstance() override;
    LinuxSingleInstance(const LinuxSingleInstance&) = delete;
    LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

    // $XDG_RUNTIME_DIR when it is set to an absolute path.
    static std::optional<std::filesystem::path> runtimeFolderFromEnvironment();

    std::expected<std::optional<OtherInstance>, InstanceError> claim() override;
    bool isTerminated(const OtherInstance& other) override;
    std::expected<void, InstanceError> send(const OtherInstance& other,
                                            InstanceCommand command) override;
    // This copy is quitting: a later copy's reopen and check are refused from now on, so that copy
    // waits for this one's end rather than handing over to it. Any thread.
    void markQuitting() { quitting_ = true; }

  private:
    std::expected<void, InstanceError> openFolder();
    std::expected<void, InstanceError> listen();
    void serve();
    void answer(int connection);
    // The process that holds the lock now, none when it is free.
    std::optional<pid_t> holder() const;

    std::optional<std::filesystem::path> folder_;
    Queue& main_;
    std::shared_ptr<CommandHandler> onCommand_;
    int lockFD_ = -1;
    bool holding_ = false;
    std::atomic<bool> quitting_ = false;
    int listenFD_ = -1;
    int stopFD_ = -1;
    std::thread thread_;
    pid_t otherPid_ = 0;
    int otherPidFD_ = -1;
};

}  // namespace duvela::platform
