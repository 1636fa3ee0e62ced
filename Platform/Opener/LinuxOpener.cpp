/*
 * Turns each desktop request into an argument vector, runs it through the process runner and maps
 * the way it ended to success or an `OpenerError`. Where a request is checked, that happens before
 * any program starts, so a refused one has no effect. The xdg-open and xdg-email calls go through
 * `handOff`; `handedOver` folds its three outcomes into yes or no, while `revealFile` keeps them
 * apart. A mail with an attachment first passes through a lookup of the mailto handler and its
 * desktop entry.
 */
#include "Platform/Opener/LinuxOpener.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace duvela::platform {

namespace {

// Five seconds for each program run, not for each call: `revealFile` and `mailWithAttachment` can
// run two in turn and so wait about ten.
constexpr std::uint64_t handOffTimeoutNs = 5'000'000'000;
constexpr std::uint64_t busTimeoutNs = 5'000'000'000;

std::unexpected<OpenerError> notTaken() {
    return std::unexpected(OpenerError{OpenerError::Kind::notTaken});
}

std::unexpected<OpenerError> refused() {
    return std::unexpected(OpenerError{OpenerError::Kind::refused});
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The items are views into `list`, so its text must outlive them. Blank items are dropped: "Email;
// Office;;" gives "Email" and "Office".
std::vector<std::string_view> listItems(std::string_view list) {
    std::vector<std::string_view> items;
    while (!list.empty()) {
        const auto end = list.find(';');
        if (auto item = trimmed(list.substr(0, end)); !item.empty()) items.push_back(item);
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return items;
}

}  // namespace

std::vector<std::filesystem::path> OpenerPrograms::desktopEntryFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is treated like an unset one and falls through to HOME; when
    // neither is absolute, no user folder is added.
    if (dataHome && dataHome[0] == '/')
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (home && home[0] == '/')
        folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset. Relative and empty parts are skipped below: "/a::b:/c"
    // adds /a/applications and /c/applications.
    std::string_view dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const auto end = dirs.find(':');
        const auto dir = dirs.substr(0, end);
        if (!dir.empty() && dir.front() == '/')
            folders.emplace_back(std::filesystem::path(dir) / "applications");
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return folders;
}

bool isMailProgramEntry(std::string_view entry) {
    bool inMainGroup = false;
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        const auto line = trimmed(entry.substr(0, end));
        // The line is cut off before it is examined, so every `continue` below still moves
        // forward; a last line without a newline empties the text and ends the loop.
        entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
        if (line.starts_with('[')) {
            // Any other group header switches this off again, so a Categories key under an
            // action's group is not read.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos ||
            trimmed(line.substr(0, equals)) != "Categories")
            continue;
        bool mail = false;
        for (const auto category : listItems(line.substr(equals + 1))) {
            // A browser loses wherever the word stands: "Email;WebBrowser;" gives false although
            // Email came first. The first Categories line of the main group decides, and later
            // ones are not read.
            if (category == "WebBrowser") return false;
            if (category == "Email") mail = true;
        }
        return mail;
    }
    return false;
}

LinuxOpener::LinuxOpener(ProcessRunner& runner, OpenerPrograms programs)
    : runner_(runner), programs_(std::move(programs)) {}

LinuxOpener::HandOff LinuxOpener::handOff(const std::filesystem::path& program,
                                          std::vector<std::string> arguments) {
    // Tells a missing tool apart before setsid is started at all.
    if (::access(program.c_str(), X_OK) != 0) return HandOff::failed;
    // With `--wait`, setsid exits with the status of the program it forked, so the result below
    // speaks for the tool and not just for setsid.
    std::vector<std::string> argv{programs_.setsid.string(), "--fork", "--wait", program.string()};
    argv.insert(argv.end(), std::make_move_iterator(arguments.begin()),
                std::make_move_iterator(arguments.end()));
    ProcessOptions options;
    options.timeoutNs = handOffTimeoutNs;
    options.maxOutputBytes = 4096;
    const auto result = runner_.run(argv, options);
    if (result.exitedCleanly()) return HandOff::taken;
    if (result.status == ProcessResult::Status::timedOut) return HandOff::stillRunning;
    return HandOff::failed;
}

bool LinuxOpener::handedOver(const std::filesystem::path& program,
                             std::vector<std::string> arguments) {
    return handOff(program, std::move(arguments)) != HandOff::failed;
}

std::expected<void, OpenerError> LinuxOpener::openURL(const std::string& url) {
    if (!isWebAddress(url)) return refused();
    if (!handedOver(programs_.xdgOpen, {url})) return notTaken();
    return {};
}

std::expected<void, OpenerError> LinuxOpener::revealFile(const std::filesystem::path& file) {
    // A path ending in a slash, such as "/home/a/", has no file name and leaves nothing to select.
    if (!file.is_absolute() || !file.has_filename()) return refused();
    ProcessOptions options;
    options.timeoutNs = busTimeoutNs;
    options.maxOutputBytes = 4096;
    // The URI is percent-encoded, so it holds no quote that could end the text of the list.
    const auto shown = runner_.run(
        {programs_.gdbus.string(), "call", "--session", "--dest", "org.freedesktop.FileManager1",
         "--object-path", "/org/freedesktop/FileManager1", "--method",
         "org.freedesktop.FileManager1.ShowItems", "['" + fileURI(file) + "']", ""},
        options);
    if (shown.exitedCleanly()) return {};
    switch (handOff(programs_.xdgOpen, {fileURI(file.parent_path())})) {
        case HandOff::taken:
            return {};
        case HandOff::stillRunning:
            return std::unexpected(OpenerError{OpenerError::Kind::noAnswer});
        case HandOff::failed:
            break;
    }
    return notTaken();
}

bool LinuxOpener::mailProgramHandlesMail() {
    if (::access(programs_.xdgMime.c_str(), X_OK) != 0) return false;
    ProcessOptions options;
    options.timeoutNs = busTimeoutNs;
    options.maxOutputBytes = 4096;
    const auto query = runner_.run(
        {programs_.xdgMime.string(), "query", "default", "x-scheme-handler/mailto"}, options);
    if (!query.exitedCleanly()) return false;
    // The first name is the one the desktop uses; a name is never a path of its own.
    const auto names = listItems(std::string_view(query.output).substr(0, query.output.find('\n')));
    const std::string name(names.empty() ? std::string_view() : names.front());
    // The name is joined to a folder below. A slash could lead out of that folder, and an absolute
    // name would replace it altogether.
    if (name.empty() || name.find('/') != std::string::npos || !name.ends_with(".desktop"))
        return false;
    for (const auto& folder : programs_.applicationFolders) {
        std::ifstream in(folder / name);
        // The first folder whose entry opens decides, even when it says no, so a user's entry
        // hides a system one of the same name.
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        return isMailProgramEntry(text.str());
    }
    return false;
}

std::expected<void, OpenerError> LinuxOpener::mailWithAttachment(const MailRequest& mail) {
    if (!mail.attachment.is_absolute()) return refused();
    // A recipient that looked like an option would change what the tool does.
    if (mail.recipient && (mail.recipient->empty() || mail.recipient->front() == '-'))
        return refused();
    std::vector<std::string> arguments{"--utf8",
                                       "--subject",
                                       mail.subject,
                                       "--body",
                                       mail.body,
                                       "--attach",
                                       mail.attachment.string()};
    // The recipient goes last, as a bare argument with no option before it, which is why a leading
    // dash is refused above. Without one the mail opens unaddressed.
    if (mail.recipient) arguments.push_back(*mail.recipient);
    // The file test comes first, so xdg-mime is not run when there is no xdg-email to hand the
    // mail to.
    if (::access(programs_.xdgEmail.c_str(), X_OK) != 0 || !mailProgramHandlesMail())
        return notTaken();
    if (!handedOver(programs_.xdgEmail, std::move(arguments))) return notTaken();
    return {};
}

std::expected<void, OpenerError> LinuxOpener::openFile(const std::filesystem::path& file) {
    if (!file.is_absolute()) return refused();
    if (!handedOver(programs_.xdgOpen, {fileURI(file)})) return notTaken();
    return {};
}

// The handler is not looked up here: with no attachment to lose, a browser that takes the mailto
// address serves as well.
std::expected<void, OpenerError> LinuxOpener::composeMail(const std::string& subject,
                                                          const std::string& body) {
    if (!handedOver(programs_.xdgEmail, {"--utf8", "--subject", subject, "--body", body}))
        return notTaken();
    return {};
}

}  // namespace duvela::platform
