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
#include <cstdlib>
#include <cstring>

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

}  // namespace

LinuxSingleInstance::LinuxSingleInstance(std::optional<std::filesystem::path> runtimeRoot,
                                         std::string appId, Queue& main, CommandHandler onCommand)
    : main_(main), onCommand_(std::make_shared<CommandHandler>(std::move(onCommand))) {
    if (runtimeRoot && runtimeRoot->is_absolute() && !appId.empty() &&
        appId.find('/') == std::string::npos && appId != "." && appId != "..")
        folder_ = *runtimeRoot / appId;
}

LinuxSingleInstance::~LinuxSingleInstance() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFD_, &one, sizeof one);
        thread_.join();
    }
    closeFD(listenFD_);
    closeFD(stopFD_);
    if (holding_) ::unlink((*folder_ / "instance.sock").c_str());
    closeFD(lockFD_);
    closeFD(otherPidFD_);
    onCommand_.reset();
}

std::optional<std::filesystem::path> LinuxSingleInstance::runtimeFolderFromEnvironment() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::expected<void, InstanceError> LinuxSingleInstance::openFolder() {
    if (!folder_) return failure(InstanceError::Kind::noRuntimeFolder);
    if (lockFD_ >= 0) return {};
    if (::mkdir(folder_->c_str(), 0700) != 0 && errno != EEXIST) return systemFailure();
    struct stat facts {};
    if (::lstat(folder_->c_str(), &facts) != 0) return systemFailure();
    if (!S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid() || (facts.st_mode & 077) != 0)
        return failure(InstanceError::Kind::unsafeFolder);
    lockFD_ = ::open((*folder_ / "instance.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFD_ < 0) return systemFailure();
    return {};
}

std::optional<pid_t> LinuxSingleInstance::holder() const {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(lockFD_, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
    return lock.l_pid;
}

std::expected<std::optional<OtherInstance>, InstanceError> LinuxSingleInstance::claim() {
    if (holding_) return std::nullopt;
    if (auto opened = openFolder(); !opened) return std::unexpected(opened.error());
    // The holder may let go between a refused lock and the question who holds it: then try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(lockFD_, F_SETLK, &lock) == 0) {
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
    // A socket left by a copy that ended without cleaning up; the lock says no copy uses it.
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
        answer(connection);
        ::close(connection);
    }
}

void LinuxSingleInstance::answer(int connection) {
    const auto peer = peerOf(connection);
    // Another user's process learns nothing, not even that the command was unknown.
    if (!peer || peer->uid != ::geteuid()) return;
    const auto line = readLine(connection);
    const auto command = line ? parseInstanceCommand(*line) : std::nullopt;
    if (!command || (*command != InstanceCommand::quitForSwitch && quitting_)) {
        writeAll(connection, "refused\n");
        return;
    }
    if (*command == InstanceCommand::check) {
        writeAll(connection, "ok\n");
        return;
    }
    main_.post([handler = std::weak_ptr<CommandHandler>(onCommand_), command = *command] {
        if (const auto alive = handler.lock(); alive && *alive) (*alive)(command);
    });
    writeAll(connection, "ok\n");
}

}  // namespace duvela::platform
