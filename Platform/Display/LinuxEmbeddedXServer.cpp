/*
 * Runs a private X server as a child process and hands out an object that ends it again. start()
 * picks the server, gives it a temporary directory for its configuration and logs, and spawns it
 * with a pipe on which it reports its display number. It then connects as a client until the
 * server answers, sets the main display's size over RandR and closes that connection. Once the
 * object exists, failing paths go through stop(), which ends the process and deletes the
 * directory.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "Platform/Display/EmbeddedXServer.h"
#include "Platform/Display/LinuxRandRMode.h"
#include "Platform/X11/LinuxX11Connection.h"

extern char** environ;

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The order of the candidates is the order of preference: the first one this process may execute
// wins.
std::optional<std::string> findProgram(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (access(c, X_OK) == 0) return std::string(c);
    return std::nullopt;
}

std::optional<std::string> xorgBinary() {
    // The binary itself, not the setuid wrapper: the dummy driver needs no privileges.
    return findProgram({"/usr/lib/xorg/Xorg", "/usr/libexec/Xorg", "/usr/bin/Xorg"});
}

bool dummyDriverInstalled() {
    return fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") ||
           fs::exists("/usr/lib64/xorg/modules/drivers/dummy_drv.so");
}

// For 1440 x 900 the totals are 1600 and 930, so the clock is 1600 * 930 * 60 / 1e6 = 89.280 MHz.
// The blanking offsets are those of blankedModeInfo, which setMainSize uses later. The Virtual
// line leaves room for the screen to grow up to 8192 x 4096.
std::string dummyConfig(int w, int h) {
    // A 60 Hz mode of the main size with minimal blanking, so the first output starts at it.
    int htotal = w + 160, vtotal = h + 30;
    double clockMHz = htotal * static_cast<double>(vtotal) * 60.0 / 1e6;
    return fmt::format(R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "duvela-dummy"
  Driver "dummy"
  VideoRam 192000
EndSection
Section "Monitor"
  Identifier "duvela-monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "{0}x{1}" {2:.3f} {0} {3} {4} {5} {1} {6} {7} {8}
EndSection
Section "Screen"
  Identifier "duvela-screen"
  Device "duvela-dummy"
  Monitor "duvela-monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
    Modes "{0}x{1}"
  EndSubSection
EndSection
)",
                       w, h, clockMHz, w + 48, w + 80, htotal, h + 3, h + 8, vtotal);
}

// Reads the display number the server writes to the -displayfd pipe. `reaped` tells that the
// server ended and was waited for: its process id may then already name another process.
std::optional<int> readDisplayNumber(int fd, pid_t pid, Clock::time_point deadline, bool& reaped,
                                     const std::function<bool()>& cancelled) {
    std::string text;
    while (Clock::now() < deadline && !(cancelled && cancelled())) {
        pollfd pfd{fd, POLLIN, 0};
        // The wait is cut into slices of 100 ms so that the deadline, a cancellation and the death
        // of the server are noticed soon even if nothing is written.
        if (poll(&pfd, 1, 100) > 0) {
            char buf[32];
            auto n = read(fd, buf, sizeof buf);
            // End of file means that the server closed the pipe without a full number. It has not
            // been waited for here, so `reaped` stays false and the caller still has to do that.
            if (n <= 0) return std::nullopt;
            text.append(buf, static_cast<std::size_t>(n));
            // A number counts only with its newline: "12\n" may arrive as "1" and "2\n", and the
            // first part alone would name the wrong display.
            if (text.find('\n') != std::string::npos) {
                int number = -1;
                auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
                if (error != std::errc{} || end == text.data() || number < 0) return std::nullopt;
                return number;
            }
        }
        int status = 0;
        // Waiting with WNOHANG collects a server that has already ended, so a bad argument fails
        // at once instead of using up the whole timeout.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Gives the first output that has a CRTC a new mode of w x h, shrinks the screen to it and makes
// it primary. If the CRTC refuses the mode, the next output with a CRTC is tried; false means that
// none took it.
bool setMainSize(Display* dpy, int w, int h) {
    Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (!res) return false;
    bool ok = false;
    for (int i = 0; i < res->noutput && !ok; ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
        if (out && out->crtc != 0) {
            std::string name = fmt::format("{}x{}", w, h);
            XRRModeInfo info =
                blankedModeInfo(static_cast<unsigned>(w), static_cast<unsigned>(h), 60.0);
            // The record only points at the name, so the string has to live until XRRCreateMode
            // has sent it.
            info.name = name.data();
            info.nameLength = static_cast<unsigned>(name.size());
            RRMode mode = XRRCreateMode(dpy, root, &info);
            XRRAddOutputMode(dpy, res->outputs[i], mode);
            RROutput outs[] = {res->outputs[i]};
            // The CRTC goes first: the server refuses a screen size that a lit CRTC reaches
            // beyond, and the screen starts out much larger than the main display.
            ok = XRRSetCrtcConfig(dpy, res, out->crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outs,
                                  1) == RRSetConfigSuccess;
            // 254 / 960 is 25.4 mm per 96 pixels in whole numbers: 1440 pixels give 381 mm.
            XRRSetScreenSize(dpy, root, w, h, w * 254 / 960, h * 254 / 960);
            XRRSetOutputPrimary(dpy, root, res->outputs[i]);
        }
        if (out) XRRFreeOutputInfo(out);
    }
    XRRFreeScreenResources(res);
    XSync(dpy, False);
    return ok;
}

}  // namespace

bool EmbeddedXServer::isInstalled(Kind kind) {
    if (kind == Kind::xvfb) return findProgram({"/usr/bin/Xvfb"}).has_value();
    return xorgBinary().has_value() && dummyDriverInstalled();
}

const char* EmbeddedXServer::kindName(Kind kind) {
    return kind == Kind::xvfb ? "xvfb" : "xorg-dummy";
}

std::expected<std::unique_ptr<EmbeddedXServer>, std::string> EmbeddedXServer::start(
    Options options) {
    // Without a wish the dummy driver is preferred. The choice is checked once more below, so with
    // neither server installed the error names xvfb.
    Kind kind = options.kind.value_or(isInstalled(Kind::xorgDummy) ? Kind::xorgDummy : Kind::xvfb);
    if (!isInstalled(kind))
        return std::unexpected(fmt::format("{} is not installed", kindName(kind)));

    std::string tmpl = (fs::temp_directory_path() / "duvela-x-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so `tmpl` holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
    std::string workDir = tmpl;

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::unexpected(std::string("pipe failed"));
    // The read end must not leak into the server. The write end stays inheritable, because the
    // server gets it by number through -displayfd.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    std::string fdText = std::to_string(pipeFds[1]);

    std::vector<std::string> args;
    if (kind == Kind::xorgDummy) {
        std::ofstream(workDir + "/xorg.conf") << dummyConfig(options.mainWidth, options.mainHeight);
        fs::create_directory(workDir + "/xorg.conf.d");
        // The installed check above guarantees that xorgBinary() has a value. The configuration
        // directory is left empty, so it adds nothing to the file written above.
        args = {*xorgBinary(), "-noreset",
                "-nolisten",   "tcp",
                "-displayfd",  fdText,
                "-config",     workDir + "/xorg.conf",
                "-configdir",  workDir + "/xorg.conf.d",
                "-logfile",    workDir + "/Xorg.log",
                "-novtswitch"};
    } else {
        args = {"/usr/bin/Xvfb", "-noreset", "-nolisten", "tcp",         "-displayfd",
                fdText,          "-screen",  "0",         "8192x4096x24"};
    }
    args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
    // These pointers lead into the strings of `args`, which must not change before the spawn. The
    // null at the end is what marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string logPath = workDir + "/server.log";
    // Standard output is opened on the log first and standard error is then copied from it. The
    // other way round, errors would still go to this program's own standard error.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The server handles its signals itself, whatever this program blocks or ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // The mask and the default handlers set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or the pipe would never report end of file after the
    // server dies. The server holds its own copy by now.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        fs::remove_all(workDir);
        return std::unexpected(fmt::format("cannot start {}: error {}", args[0], rc));
    }
    // One deadline covers both waits, the one for the number and the one for the first connection.
    auto deadline = Clock::now() +
                    std::chrono::milliseconds(static_cast<int>(options.startTimeoutSeconds * 1000));
    bool reaped = false;
    auto number = readDisplayNumber(pipeFds[0], pid, deadline, reaped, options.cancelled);
    close(pipeFds[0]);
    // The object is made before the number is checked, so that stop() can clean up from here on. A
    // process that was already waited for is passed as 0, which keeps stop() from signalling a
    // reused process id.
    std::unique_ptr<EmbeddedXServer> server(new EmbeddedXServer(
        kind, reaped ? 0 : pid, number ? fmt::format(":{}", *number) : "", workDir));
    const auto stoppedEarly = [&] {
        server->stop();
        return std::unexpected(std::string("the start was cancelled"));
    };
    // This comes before the check of the number, since a cancellation also leaves it empty and
    // would otherwise be reported as a server that did not start.
    if (options.cancelled && options.cancelled()) return stoppedEarly();
    if (!number) {
        std::string log;
        std::ifstream in(logPath);
        // With a null character as delimiter, one getline takes the whole text log. It has to
        // happen before stop(), which deletes the file.
        std::getline(in, log, '\0');
        server->stop();
        return std::unexpected(fmt::format("{} did not start: {}", kindName(kind),
                                           log.substr(log.size() > 600 ? log.size() - 600 : 0)));
    }
    // The number comes before the server accepts clients on every version; wait until it answers.
    std::shared_ptr<LinuxX11Connection> connection;
    while (Clock::now() < deadline) {
        if (options.cancelled && options.cancelled()) return stoppedEarly();
        if (auto opened = LinuxX11Connection::open(server->displayName_)) {
            connection = *opened;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!connection) {
        server->stop();
        return std::unexpected(fmt::format("{} does not answer", kindName(kind)));
    }
    bool sized = setMainSize(connection->display(), options.mainWidth, options.mainHeight);
    // This may leave the server without clients. -noreset keeps it from resetting then, which
    // would undo the size just set.
    connection.reset();
    if (!sized) {
        server->stop();
        return std::unexpected(std::string("cannot set the main display size"));
    }
    return server;
}

// Can be called again, as the destructor does after an explicit stop: a process id of 0 and an
// empty directory name turn the second call into nothing.
void EmbeddedXServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        // 0 means still running. Both the process id (ended) and -1 (no such child) leave the
        // loop.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
    }
    if (!workDir_.empty()) {
        // The overload with an error code does not throw on a failed removal, which matters
        // because the destructor runs this.
        std::error_code ec;
        fs::remove_all(workDir_, ec);
        workDir_.clear();
    }
}

EmbeddedXServer::~EmbeddedXServer() {
    stop();
}

}  // namespace duvela::platform
