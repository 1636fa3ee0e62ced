#include "Platform/Opener/LinuxOpener.h"

#include <unistd.h>

namespace duvela::platform {

namespace {

constexpr std::uint64_t handOffTimeoutNs = 5'000'000'000;
constexpr std::uint64_t busTimeoutNs = 5'000'000'000;

std::unexpected<OpenerError> notTaken() {
    return std::unexpected(OpenerError{OpenerError::Kind::notTaken});
}

std::unexpected<OpenerError> refused() {
    return std::unexpected(OpenerError{OpenerError::Kind::refused});
}

}  // namespace

LinuxOpener::LinuxOpener(ProcessRunner& runner, OpenerPrograms programs)
    : runner_(runner), programs_(std::move(programs)) {}

bool LinuxOpener::handOff(const std::filesystem::path& program,
                          std::vector<std::string> arguments) {
    if (::access(program.c_str(), X_OK) != 0) return false;
    std::vector<std::string> argv{programs_.setsid.string(), "--fork", "--wait", program.string()};
    argv.insert(argv.end(), std::make_move_iterator(arguments.begin()),
                std::make_move_iterator(arguments.end()));
    ProcessOptions options;
    options.timeoutNs = handOffTimeoutNs;
    options.maxOutputBytes = 4096;
    const auto result = runner_.run(argv, options);
    return result.exitedCleanly() || result.status == ProcessResult::Status::timedOut;
}

std::expected<void, OpenerError> LinuxOpener::openURL(const std::string& url) {
    if (!isWebAddress(url)) return refused();
    if (!handOff(programs_.xdgOpen, {url})) return notTaken();
    return {};
}

std::expected<void, OpenerError> LinuxOpener::revealFile(const std::filesystem::path& file) {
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
    if (!handOff(programs_.xdgOpen, {fileURI(file.parent_path())})) return notTaken();
    return {};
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
    if (mail.recipient) arguments.push_back(*mail.recipient);
    if (!handOff(programs_.xdgEmail, std::move(arguments))) return notTaken();
    return {};
}

std::expected<void, OpenerError> LinuxOpener::openFile(const std::filesystem::path& file) {
    if (!file.is_absolute()) return refused();
    if (!handOff(programs_.xdgOpen, {fileURI(file)})) return notTaken();
    return {};
}

std::expected<void, OpenerError> LinuxOpener::composeMail(const std::string& subject,
                                                          const std::string& body) {
    if (!handOff(programs_.xdgEmail, {"--utf8", "--subject", subject, "--body", body}))
        return notTaken();
    return {};
}

}  // namespace duvela::platform
