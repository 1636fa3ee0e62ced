// The desktop hand-offs through the freedesktop tools, each started from an argument vector by the
// process runner: `xdg-open` for web pages and folders, `xdg-email --attach` for mail, and the file
// manager's `org.freedesktop.FileManager1.ShowItems` on the session bus (through `gdbus`) to show a
// file selected. A browser or mail program that `xdg-open` starts may stay in the foreground for as
// long as the user works in it, so the tools run in a session of their own under `setsid --wait`:
// the runner's deadline then ends only the waiting, never the program the user sees, and a tool
// still running at the deadline counts as having taken the request.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Opener/Opener.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela::platform {

struct OpenerPrograms {
    std::filesystem::path setsid = "/usr/bin/setsid";
    std::filesystem::path xdgOpen = "/usr/bin/xdg-open";
    std::filesystem::path xdgEmail = "/usr/bin/xdg-email";
    std::filesystem::path gdbus = "/usr/bin/gdbus";
};

class LinuxOpener final : public Opener {
  public:
    // `runner` outlives this object.
    explicit LinuxOpener(ProcessRunner& runner, OpenerPrograms programs = {});

    std::expected<void, OpenerError> openURL(const std::string& url) override;
    std::expected<void, OpenerError> revealFile(const std::filesystem::path& file) override;
    std::expected<void, OpenerError> mailWithAttachment(const MailRequest& mail) override;
    std::expected<void, OpenerError> openFile(const std::filesystem::path& file) override;
    std::expected<void, OpenerError> composeMail(const std::string& subject,
                                                 const std::string& body) override;

  private:
    // Runs a desktop tool detached into its own session; true when it took the request.
    bool handOff(const std::filesystem::path& program, std::vector<std::string> arguments);

    ProcessRunner& runner_;
    OpenerPrograms programs_;
};

}  // namespace duvela::platform
