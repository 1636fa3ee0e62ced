// One run of the `duvela` program in a home of the test's own, as a user's session would run it:
// its standard output and error in files, its run log readable, killed when the test ends early.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace duvela::testing {

class Program {
  public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::vector<std::string> arguments = {};
        // Without it no bus answers: the program goes on without the keyring and the system's
        // events. With it, the program's session bus (and keyring) is the one named.
        std::optional<std::string> sessionBus = std::nullopt;
        std::vector<std::string> environment = {};
        // Variables of the usual session left out ("XDG_RUNTIME_DIR").
        std::vector<std::string> unset = {};
        // Files of standard output and error, told apart when several runs share a home.
        std::string name = "";
        // Where those files go; the home when none.
        std::optional<std::filesystem::path> files = std::nullopt;
        // Another copy of the program; the one built when none.
        std::optional<std::filesystem::path> program = std::nullopt;
    };

    Program(const std::filesystem::path& home, const std::string& display,
            std::optional<std::string> sessionBus = std::nullopt)
        : Program(home, display, Options{.sessionBus = std::move(sessionBus)}) {}

    Program(const std::filesystem::path& home, const std::string& display, Options options)
        : files_(options.files.value_or(home)), name_(options.name) {
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_RUNTIME_DIR=" + home.string(),
            "DBUS_SESSION_BUS_ADDRESS=" +
                options.sessionBus.value_or("unix:path=" + (home / "no-bus").string()),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "DISPLAY=" + display,
        };
        std::erase_if(environment, [&](const std::string& e) {
            return std::ranges::any_of(
                options.unset, [&](const std::string& name) { return e.starts_with(name + "="); });
        });
        for (auto& e : options.environment) environment.push_back(e);
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        // libx265 loses memory of its own in every encoder it opens; the leak checker reports
        // only ours (the test programs that open encoders suppress the same).
        const auto suppressions = files_ / "leaks.supp";
        std::ofstream(suppressions) << "leak:libx265.so\n";
        const char* leakOptions = std::getenv("LSAN_OPTIONS");
        environment.push_back(
            "LSAN_OPTIONS=" + (leakOptions ? std::string(leakOptions) + ":" : std::string()) +
            "suppressions=" + suppressions.string());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = options.program.value_or(DUVELA_PROGRAM).string();
        std::vector<char*> argv = {program.data()};
        for (auto& a : options.arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto output = outputPath().string();
        const auto errors = errorsPath().string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        started_ = Clock::now();
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Clock::time_point startedAt() const { return started_; }
    void signal(int number) { kill(pid_, number); }
    // The exit status once the program has ended within `limit`; none while it runs on.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        for (;;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            // A child's end has no descriptor to wait on here: look again shortly.
            poll(nullptr, 0, 5);
        }
    }
    // Waits until `found` holds, or the program ends, or `limit` passes.
    template <class Found>
    bool await(Found found, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (found()) return true;
            if (Clock::now() >= deadline || waitFor(std::chrono::milliseconds(0))) return found();
            poll(nullptr, 0, 10);
        }
    }
    // Waits until standard error holds `text`, or the program ends, or `limit` passes.
    bool awaitError(std::string_view text, std::chrono::milliseconds limit) {
        return await([&] { return errors().find(text) != std::string::npos; }, limit);
    }
    std::string errors() const { return read(errorsPath()); }
    std::string output() const { return read(outputPath()); }

    // The run logs of every run in this home, oldest first (their names begin with the time).
    static std::vector<std::filesystem::path> logFiles(const std::filesystem::path& home) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(home / "state" / "duvela", error))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end(),
                  [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
        return files;
    }
    // A run log's lines; one event's only when named.
    static std::vector<nlohmann::json> linesOf(const std::filesystem::path& file,
                                               std::string_view event = {}) {
        std::vector<nlohmann::json> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && (event.empty() || j.value("event", "") == event))
                lines.push_back(j);
        }
        return lines;
    }
    static std::vector<nlohmann::json> logLines(const std::filesystem::path& home,
                                                std::string_view event = {}) {
        std::vector<nlohmann::json> lines;
        for (const auto& file : logFiles(home))
            for (auto& line : linesOf(file, event)) lines.push_back(std::move(line));
        return lines;
    }

  private:
    std::filesystem::path outputPath() const { return files_ / ("stdout" + name_); }
    std::filesystem::path errorsPath() const { return files_ / ("stderr" + name_); }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path files_;
    std::string name_;
    pid_t pid_ = 0;
    Clock::time_point started_;
};

}  // namespace duvela::testing
