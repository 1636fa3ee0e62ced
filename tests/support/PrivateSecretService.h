// Runs one test case against a private Secret Service. A case marked to need one calls
// `delegatedToPrivateSecretService()` first: outside such a service it runs this test program
// again, for this one case, under scripts/with-secret-service (a D-Bus session and an unlocked
// keyring of its own, stopped afterwards), reports that run's result as its own and answers
// true; inside the service it answers false and the case goes on.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace duvela::testing {

inline bool insidePrivateSecretService() {
    return std::getenv("DUVELA_TEST_SECRET_SERVICE") != nullptr;
}

inline bool delegatedToPrivateSecretService(const std::string& sourceDir) {
    if (insidePrivateSecretService()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string script = sourceDir + "/scripts/with-secret-service";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(script.c_str(), script.c_str(), self.c_str(), filter.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case failed against the private Secret Service (output above)";
    return true;
}

// Locks the private service's default collection; unlocking would need a prompt.
inline bool lockPrivateSecretService() {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        execlp("dbus-send", "dbus-send", "--session", "--print-reply",
               "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
               "org.freedesktop.Secret.Service.Lock",
               "array:objpath:/org/freedesktop/secrets/aliases/default", nullptr);
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace duvela::testing
