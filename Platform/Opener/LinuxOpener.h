// The desktop hand-offs through the freedesktop tools, each started from an argument vector by the
// process runner: `xdg-open` for web pages and folders, `xdg-email --attach` for mail, and the file
// manager's `org.freedesktop.FileManager1.ShowItems` on the session bus (through `gdbus`) to show a
// file selected. A browser or mail program that `xdg-open` starts may stay in the foreground for as
// long as the user works in it, so the tools run in a session of their own under `setsid --wait`:
// the runner's deadline then ends only the waiting, never the program the user sees, and a tool
// still running at the deadline counts as having taken a web page, a file to open or a mail. A file
// manager asked to show a file that is still running then has not answered: it may show the file
// later or never, and the answer says so (`noAnswer`). A mail with an attachment is
// handed over only when the desktop's mailto handler is a mail program: a web browser that takes
// the mailto address drops the attachment, and the file would go nowhere while the person is told
// it is attached.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Opener/Opener.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela::platform {

struct OpenerPrograms {
    std::filesystem::path setsid = "/usr/bin/setsid";
    std::filesystem::path xdgOpen = "/usr/bin/xdg-open";
    std::filesystem::path xdgEmail = "/usr/bin/xdg-email";
    std::filesystem::path gdbus = "/usr/bin/gdbus";
    std::filesystem::path xdgMime = "/usr/bin/xdg-mime";
    // Where desktop entries are looked up, in order of precedence.
    std::vector<std::filesystem::path> applicationFolders = desktopEntryFolders();

    // $XDG_DATA_HOME and $XDG_DATA_DIRS (or their defaults), each with "applications".
    static std::vector<std::filesystem::path> desktopEntryFolders();
};

// Whether the text of a desktop entry describes a mail program (its main group's Categories name
// Email) and not a web browser.
bool isMailProgramEntry(std::string_view entry);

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
    enum class HandOff { taken, failed, stillRunning };
    // Runs a desktop tool detached into its own session: whether it took the request, failed, or
    // was still running at the deadline.
    HandOff handOff(const std::filesystem::path& program, std::vector<std::string> arguments);
    // For a web page, a file to open or a mail: a program still running is the one the user
    // works in.
    bool handedOver(const std::filesystem::path& program, std::vector<std::string> arguments);
    // Whether the desktop's mailto handler is a mail program that takes an attachment.
    bool mailProgramHandlesMail();

    ProcessRunner& runner_;
    OpenerPrograms programs_;
};

}  // namespace duvela::platform
