#include "Platform/Opener/LinuxSystemSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace duvela::platform {

namespace {

constexpr std::uint64_t startTimeoutNs = 5'000'000'000;

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LinuxSystemSettings::LinuxSystemSettings(ProcessRunner& runner, std::vector<std::string> desktops,
                                         std::vector<std::filesystem::path> programFolders,
                                         std::filesystem::path setsid)
    : runner_(runner),
      desktops_(std::move(desktops)),
      folders_(std::move(programFolders)),
      setsid_(std::move(setsid)) {}

LinuxSystemSettings LinuxSystemSettings::fromEnvironment(ProcessRunner& runner) {
    return LinuxSystemSettings(runner, currentDesktops(std::getenv("XDG_CURRENT_DESKTOP")));
}

// The system's own folders, not PATH: a settings button must not start whatever a changed PATH
// puts first.
std::vector<std::filesystem::path> LinuxSystemSettings::systemProgramFolders() {
    return {"/usr/local/bin", "/usr/bin", "/bin"};
}

std::optional<std::vector<std::string>> LinuxSystemSettings::command(SettingsTopic topic) const {
    return settingsCommand(topic, desktops_,
                           [this](std::string_view name) -> std::optional<std::filesystem::path> {
                               for (const auto& folder : folders_) {
                                   const auto path = folder / name;
                                   if (isExecutableFile(path)) return path;
                               }
                               return std::nullopt;
                           });
}

bool LinuxSystemSettings::offers(SettingsTopic topic) const {
    return command(topic).has_value();
}

std::expected<void, OpenerError> LinuxSystemSettings::open(SettingsTopic topic) {
    auto argv = command(topic);
    if (!argv) return std::unexpected(OpenerError{OpenerError::Kind::notTaken});
    // `setsid --fork` returns once the program is started: the settings window stays open for as
    // long as the person works in it, and nobody waits on it.
    argv->insert(argv->begin(), {setsid_.string(), "--fork"});
    ProcessOptions options;
    options.timeoutNs = startTimeoutNs;
    options.maxOutputBytes = 4096;
    if (!runner_.run(*argv, options).exitedCleanly())
        return std::unexpected(OpenerError{OpenerError::Kind::notTaken});
    return {};
}

}  // namespace duvela::platform
