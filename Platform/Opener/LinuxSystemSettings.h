// The desktop's settings programs, found in the system's program folders and started detached
// into a session of their own (`setsid --fork`), so that a settings window outlives neither the
// wait of the caller nor this application's process group. The desktop is read once, from
// XDG_CURRENT_DESKTOP, when this is made.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Opener/SystemSettings.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela::platform {

class LinuxSystemSettings final : public SystemSettings {
  public:
    // `runner` outlives this object. The folders are searched in order for each program.
    LinuxSystemSettings(ProcessRunner& runner, std::vector<std::string> desktops,
                        std::vector<std::filesystem::path> programFolders = systemProgramFolders(),
                        std::filesystem::path setsid = "/usr/bin/setsid");
    static LinuxSystemSettings fromEnvironment(ProcessRunner& runner);
    static std::vector<std::filesystem::path> systemProgramFolders();

    bool offers(SettingsTopic topic) const override;
    std::expected<void, OpenerError> open(SettingsTopic topic) override;

  private:
    std::optional<std::vector<std::string>> command(SettingsTopic topic) const;

    ProcessRunner& runner_;
    std::vector<std::string> desktops_;
    std::vector<std::filesystem::path> folders_;
    std::filesystem::path setsid_;
};

}  // namespace duvela::platform
