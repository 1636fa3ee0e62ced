#include "Platform/Instance/LinuxSingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace duvela::platform {

namespace {

constexpr int answerTimeoutMs = 2000;
constexpr std::size_t maxCommandBytes = 64;

std::unexpected<InstanceError> failure(InstanceError::Kind kind, int code = 0) {
    return std::unexpected(InstanceError{kind, code});
}

std::unexpected<InstanceError> systemFailure() {
    return failure(InstanceError::Kind::system, errno);
}

void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::expected<sockaddr_un, InstanceError> socketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return failure(InstanceError::Kind::system, ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::optional<ucred> peerOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials;
}

// Reads up to a line feed within the time limit; none on a time-out, an error or an overlong line.
std::optional<std::string> readLine(int fd) {
    std::string text;
    char buffer[maxCommandBytes];
    while (text.size() <= maxCommandBytes) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, answerTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::filesystem::path> executableOf(pid_t pid) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    if (path.string().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

// Makes `folder` when it is missing; an error unless it is then a folder (not a link to one) of
// this user's that no one else may enter.
std::expected<void, InstanceError> privateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return systemFailure();
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0) return systemFailure();
    if (!S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid() || (facts.st_mode & 077) != 0)
        return failure(InstanceError::Kind::unsafeFolder);
    return {};
}

std::expected<int, InstanceError> openLockFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return systemFailure();
    return fd;
}

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The gate, held while this object lives.
class Gate {
  public:
    static std::expected<Gate, InstanceError> enter(int fd) {
        struct flock lock = wholeFile(F_WRLCK);
        // Held by another copy only for its own attempt on the claim, or for a take-over's one
        // exchange on the socket, which has a time limit.
        while (::fcntl(fd, F_SETLKW, &lock) != 0)
            if (errno != EINTR) return systemFailure();
        return Gate(fd);
    }
    Gate(Gate&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Gate& operator=(Gate&&) = delete;
    ~Gate() {
        if (fd_ < 0) return;
        struct flock unlock = wholeFile(F_UNLCK);
        ::fcntl(fd_, F_SETLK, &unlock);
    }

  private:
    explicit Gate(int fd) : fd_(fd) {}
    int fd_;
};

// Whether `pid` is a process this one started (its parent is this process).
bool isChildOfThisProcess(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text(std::istreambuf_iterator<char>(stat), {});
    // "pid (name) state ppid ...": the name may hold anything, up to the last parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
    return parent == ::getpid();
}

}  // namespace

LinuxSingleInstance::LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot,
                                         std::string appId) {
    if (runtimeRoot && runtimeRoot->is_absolute() && !appId.empty() &&
        appId.find('/') == std::string::npos && appId != "." && appId != "..")
        folder_ = *runtimeRoot / appId;
}

LinuxSingleInstance::LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot,
                                         std::string appId, Queue& main, CommandHandler onCommand)
    : LinuxSingleInstance(std::move(runtimeRoot), std::move(appId)) {
    deliverCommands(main, std::move(onCommand));
}

LinuxSingleInstance::~LinuxSingleInstance() {
    endServing();
    if (holding_) ::unlink((*folder_ / "instance.sock").c_str());
    closeFD(lockFD_);
    closeFD(gateFD_);
    closeFD(otherPidFD_);
    std::lock_guard lock(deliveryMutex_);
    onCommand_.reset();
}

std::expected<std::filesystem::path, InstanceError>
LinuxSingleInstance::runtimeFolderFromEnvironment() {
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    // Where the session names no runtime folder (started without a login manager, or under su),
    // the one most programs then use: a folder of the user's own among the temporary files.
    std::filesystem::path temporary = "/tmp";
    if (const char* value = std::getenv("TMPDIR"); value != nullptr && value[0] == '/')
        temporary = value;
    auto folder = temporary / ("duvela-runtime-" + std::to_string(::geteuid()));
    if (auto made = privateFolder(folder); !made) return std::unexpected(made.error());
    return folder;
}

void LinuxSingleInstance::deliverCommands(Queue& main, CommandHandler onCommand) {
    std::lock_guard lock(deliveryMutex_);
    main_ = &main;
    onCommand_ = std::make_shared<CommandHandler>(std::move(onCommand));
    for (const auto command : std::exchange(waiting_, {}))
        main_->post([handler = std::weak_ptr<CommandHandler>(onCommand_), command] {
            if (const auto alive = handler.lock(); alive && *alive) (*alive)(command);
        });
}

void LinuxSingleInstance::deliver(InstanceCommand command) {
    std::lock_guard lock(deliveryMutex_);
    if (!main_) {
        waiting_.push_back(command);
        return;
    }
    main_->post([handler = std::weak_ptr<CommandHandler>(onCommand_), command] {
        if (const auto alive = handler.lock(); alive && *alive) (*alive)(command);
    });
}

std::expected<void, InstanceError> LinuxSingleInstance::openFolder() {
    if (!folder_) return failure(InstanceError::Kind::noRuntimeFolder);
    if (lockFD_ >= 0) return {};
    if (auto made = privateFolder(*folder_); !made) return made;
    auto gate = openLockFile(*folder_ / "instance.gate");
    if (!gate) return std::unexpected(gate.error());
    auto lock = openLockFile(*folder_ / "instance.lock");
    if (!lock) {
        ::close(*gate);
        return std::unexpected(lock.error());
    }
    gateFD_ = *gate;
    lockFD_ = *lock;
    return {};
}

bool LinuxSingleInstance::tryLock() {
    struct flock lock = wholeFile(F_WRLCK);
    return ::fcntl(lockFD_, F_SETLK, &lock) == 0;
}

std::optional<pid_t> LinuxSingleInstance::holder() const {
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(lockFD_, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
    return lock.l_pid;
}

std::expected<std::optional<OtherInstance>, InstanceError> LinuxSingleInstance::claim() {
    if (holding_) return std::nullopt;
    if (auto opened = openFolder(); !opened) return std::unexpected(opened.error());
    const auto gate = Gate::enter(gateFD_);
    if (!gate) return std::unexpected(gate.error());
    // The holder may end between a refused lock and the question who holds it: then try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryLock()) {
            holding_ = true;
            if (auto listening = listen(); !listening) return std::unexpected(listening.error());
            return std::nullopt;
        }
        if (errno != EAGAIN && errno != EACCES) return systemFailure();
        const auto pid = holder();
        if (!pid) continue;
        // Made afresh each time: the number may since belong to another process.
        closeFD(otherPidFD_);
        otherPid_ = *pid;
        otherPidFD_ = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        // The descriptor names a process, not a number: it is the holder's only while it still
        // holds the lock after the descriptor was made.
        if (holder() != *pid) continue;
        return OtherInstance{*pid, executableOf(*pid)};
    }
    return failure(InstanceError::Kind::system, EAGAIN);
}

std::expected<void, InstanceError> LinuxSingleInstance::takeOver(const OtherInstance& holding) {
    if (holding_) return {};
    if (auto opened = openFolder(); !opened) return std::unexpected(opened.error());
    // Held until this copy holds the claim: a copy starting meanwhile waits, then finds this one.
    const auto gate = Gate::enter(gateFD_);
    if (!gate) return std::unexpected(gate.error());
    if (!tryLock()) {
        if (holder() != holding.pid) return failure(InstanceError::Kind::refused);
        if (auto passed = send(holding, InstanceCommand::takeOver); !passed) return passed;
        // The holder let go before it said so.
        if (!tryLock()) return systemFailure();
    }
    holding_ = true;
    return listen();
}

std::expected<std::optional<OtherInstance>, InstanceError> LinuxSingleInstance::keepClaim() {
    offering_ = false;
    if (holding_) return std::nullopt;
    endServing();
    return claim();
}

bool LinuxSingleInstance::isTerminated(const OtherInstance& other) {
    if (other.pid == otherPid_ && otherPidFD_ >= 0) {
        pollfd ended{otherPidFD_, POLLIN, 0};
        if (::poll(&ended, 1, 0) > 0) return true;
    }
    if (lockFD_ < 0) return ::kill(other.pid, 0) != 0 && errno == ESRCH;
    return holder() != other.pid;
}

std::expected<void, InstanceError> LinuxSingleInstance::send(const OtherInstance& other,
                                                             InstanceCommand command) {
    if (!folder_) return failure(InstanceError::Kind::noRuntimeFolder);
    const auto address = socketAddress(*folder_ / "instance.sock");
    if (!address) return std::unexpected(address.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemFailure();
    std::expected<void, InstanceError> result = failure(InstanceError::Kind::unreachable);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
        const auto peer = peerOf(fd);
        if (peer && peer->uid == ::geteuid() && peer->pid == other.pid &&
            writeAll(fd, std::string(wireName(command)) + "\n")) {
            const auto reply = readLine(fd);
            if (reply == "ok")
                result = {};
            else if (reply)
                result = failure(InstanceError::Kind::refused);
        }
    }
    ::close(fd);
    return result;
}

std::expected<void, InstanceError> LinuxSingleInstance::listen() {
    const auto path = *folder_ / "instance.sock";
    const auto address = socketAddress(path);
    if (!address) return std::unexpected(address.error());
    // A socket left by a copy that ended without cleaning up, or by the copy that handed the
    // claim over; the lock says no copy uses it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemFailure();
    listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFD_ < 0) return systemFailure();
    if (::bind(listenFD_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFD_, 8) != 0) {
        const auto error = systemFailure();
        closeFD(listenFD_);
        return error;
    }
    stopFD_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFD_ < 0) {
        const auto error = systemFailure();
        closeFD(listenFD_);
        return error;
    }
    thread_ = std::thread([this] { serve(); });
    return {};
}

void LinuxSingleInstance::endServing() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFD_, &one, sizeof one);
        thread_.join();
    }
    closeFD(listenFD_);
    closeFD(stopFD_);
}

void LinuxSingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int connection = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        const bool stillHolding = answer(connection);
        ::close(connection);
        if (!stillHolding) {
            // A later copy that still finds this socket is refused at once, not left waiting.
            closeFD(listenFD_);
            return;
        }
    }
}

bool LinuxSingleInstance::answer(int connection) {
    const auto peer = peerOf(connection);
    // Another user's process learns nothing, not even that the command was unknown.
    if (!peer || peer->uid != ::geteuid()) return true;
    const auto line = readLine(connection);
    const auto command = line ? parseInstanceCommand(*line) : std::nullopt;
    if (command == InstanceCommand::takeOver) {
        // Only the copy this one started for its relaunch, while the relaunch waits for it.
        if (!offering_ || !isChildOfThisProcess(peer->pid)) {
            writeAll(connection, "refused\n");
            return true;
        }
        struct flock unlock = wholeFile(F_UNLCK);
        ::fcntl(lockFD_, F_SETLK, &unlock);
        holding_ = false;
        writeAll(connection, "ok\n");
        return false;
    }
    const bool onItsWayOut = quitting_ || offering_;
    if (!command || (*command != InstanceCommand::quitForSwitch && onItsWayOut)) {
        writeAll(connection, "refused\n");
        return true;
    }
    if (*command != InstanceCommand::check) deliver(*command);
    writeAll(connection, "ok\n");
    return true;
}

}  // namespace duvela::platform
