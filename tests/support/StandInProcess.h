// A process of the test's own that stands for another application (a window's owner in the
// window manager's eyes), so that the program under test does not see its own or the test's pid.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace duvela::testing {

class StandInProcess {
  public:
    StandInProcess() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~StandInProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
};

}  // namespace duvela::testing
