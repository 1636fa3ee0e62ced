#include "Duvela/Shell/QuitWatchdog.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace duvela {

namespace {

[[noreturn]] void endHung(std::string_view line) {
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(0);
}

// The first delay is over: a teardown that never started ends the process now, one that started
// gets `second` to end it by itself.
[[noreturn]] void shutdownWatchdog(const ShutdownFlag& flag, std::chrono::milliseconds second) {
    if (!flag.value()) endHung("duvela: the quit's teardown never started; ending the process\n");
    std::this_thread::sleep_for(second);
    endHung("duvela: the quit's teardown hung; ending the process\n");
}

}  // namespace

void ThreadQuitWatchdog::arm(std::shared_ptr<const ShutdownFlag> flag) {
    // Detached: the thread must outlive whatever the hung teardown holds, and it never touches
    // anything but the flag.
    std::thread([flag = std::move(flag), first = first_, second = second_] {
        std::this_thread::sleep_for(first);
        shutdownWatchdog(*flag, second);
    }).detach();
}

}  // namespace duvela
