// Leaves a virtual display on an X server the way a crash does: a child process makes and shows
// it, then is killed with SIGKILL, so nothing of it is removed. Returns once the server has seen
// the child's connection end (bounded), with the display's id; none when any step failed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "Platform/Display/LinuxX11Display.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace duvela::testing {

inline std::optional<platform::DisplayID> leaveDisplayOfKilledCopy(const std::string& displayName,
                                                                   const std::string& name) {
    int ready[2];
    if (pipe(ready) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(ready[0]);
        auto copy = platform::LinuxX11Display::open(displayName);
        std::optional<platform::DisplayID> id;
        if (copy) id = (*copy)->createVirtualDisplay({.name = name, .terminated = {}});
        if (!id || !(*copy)->applyVirtualDisplaySettings(*id, false, {{1000, 800, 60.0}})) _exit(1);
        (void)!write(ready[1], &*id, sizeof *id);
        // Shown until the kill.
        for (;;) pause();
    }
    close(ready[1]);
    platform::DisplayID id = 0;
    pollfd readable{ready[0], POLLIN, 0};
    const bool shown = poll(&readable, 1, 20'000) > 0 &&
                       read(ready[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id);
    close(ready[0]);
    ::Display* watcher = shown ? XOpenDisplay(displayName.c_str()) : nullptr;
    if (watcher) {
        XSelectInput(watcher, static_cast<Window>(id), StructureNotifyMask);
        XSync(watcher, False);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (!watcher) return std::nullopt;
    // The server destroys the display's window once it has seen the connection end.
    bool destroyed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!destroyed && std::chrono::steady_clock::now() < deadline) {
        while (!destroyed && XPending(watcher) > 0) {
            XEvent event;
            XNextEvent(watcher, &event);
            destroyed = event.type == DestroyNotify &&
                        event.xdestroywindow.window == static_cast<Window>(id);
        }
        pollfd pfd{ConnectionNumber(watcher), POLLIN, 0};
        if (!destroyed) poll(&pfd, 1, 100);
    }
    XCloseDisplay(watcher);
    if (!destroyed) return std::nullopt;
    return id;
}

}  // namespace duvela::testing
