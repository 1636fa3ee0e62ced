/*
 * Switches start at login on and off by writing or removing one desktop entry, whose path the
 * constructor settles once. Without a usable folder or id `entry_` stays empty: the status is then
 * notRegistered and both changes fail with noConfigFolder. Enabling checks the Exec value and the
 * name before it touches the disk. The status is read from the entry at each call, so a change
 * made by another program counts.
 */
#include "Platform/LoginItem/LinuxLoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace duvela::platform {

namespace {

std::unexpected<LoginItemError> systemFailure(int code) {
    return std::unexpected(LoginItemError{LoginItemError::Kind::system, code});
}

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        char32_t point = lead;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0x80) {
            return false;
        }
        // Checked before the loop, which would otherwise read past the end of a text cut off
        // inside a sequence.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // The decoded value shows what the bit patterns cannot: E0 80 AF gives 0x2F, an overlong
        // form, and ED A0 80 gives 0xD800, a surrogate. Two-byte forms need no test, since a lead
        // of C2 or more already gives at least 0x80.
        if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point < 0xE000))) ||
            (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// The result points into `text`, so it lasts only as long as the caller's line. Dropping '\r' lets
// entries with CRLF line ends read the same.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Whether the entry's main group says Hidden=true.
bool isHidden(std::istream& entry) {
    bool inMainGroup = false;
    std::string line;
    while (std::getline(entry, line)) {
        const auto text = trimmed(line);
        if (text.starts_with('[')) {
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        // The first Hidden key in the main group decides and later ones are not read. Only the
        // exact text "true" hides, so "True" or "1" leaves the item on.
        if (trimmed(text.substr(0, equals)) == "Hidden")
            return trimmed(text.substr(equals + 1)) == "true";
    }
    return false;
}

}  // namespace

LinuxLoginItem::LinuxLoginItem(std::optional<std::filesystem::path> configHome, std::string appId,
                               std::filesystem::path executable, std::string name)
    : executable_(std::move(executable)), name_(std::move(name)) {
    // The id becomes a file name: a slash would lead into another folder and a leading dot would
    // make a hidden file. The empty test must come before `front()`.
    if (configHome && configHome->is_absolute() && !appId.empty() &&
        appId.find('/') == std::string::npos && appId.front() != '.')
        entry_ = *configHome / "autostart" / (appId + ".desktop");
}

std::optional<std::filesystem::path> LinuxLoginItem::configHomeFromEnvironment() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::filesystem::path(config);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::optional<std::string> LinuxLoginItem::execValue(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    if (path.empty() || !isValidUTF8(path)) return std::nullopt;
    static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    bool quote = false;
    for (const char c : path) {
        // The cast matters where char is signed: the bytes of non-ASCII letters would be negative
        // there and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        if (reserved.find(c) != std::string_view::npos) quote = true;
    }
    // Two layers: the Exec quoting rule escapes ", `, $ and \ inside double quotes, and then the
    // entry's string rule doubles every backslash; "%" is a field code unless doubled.
    std::string value;
    if (quote) value += '"';
    for (const char c : path) {
        // Two backslashes go before a special character here, and a backslash adds two more for
        // itself below, four in all. The path /opt/a b$c becomes "/opt/a b\\$c", quotes included,
        // while /opt/50% needs no quotes and becomes /opt/50%%.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) value += "\\\\";
        if (c == '\\') {
            value += "\\\\";
            continue;
        }
        if (c == '%') value += '%';
        value += c;
    }
    if (quote) value += '"';
    return value;
}

LoginItemStatus LinuxLoginItem::status() {
    if (!entry_) return LoginItemStatus::notRegistered;
    std::ifstream entry(*entry_);
    if (!entry) return LoginItemStatus::notRegistered;
    return isHidden(entry) ? LoginItemStatus::notRegistered : LoginItemStatus::enabled;
}

std::expected<void, LoginItemError> LinuxLoginItem::enable() {
    if (!entry_) return std::unexpected(LoginItemError{LoginItemError::Kind::noConfigFolder});
    const auto exec = execValue(executable_);
    // A newline in the name would end its line early and let the rest be read as another key. A
    // bad name is reported with the same kind as a bad path.
    if (!exec || !isValidUTF8(name_) || name_.find('\n') != std::string::npos)
        return std::unexpected(LoginItemError{LoginItemError::Kind::invalidExecutable});
    std::error_code error;
    std::filesystem::create_directories(entry_->parent_path(), error);
    if (error) return systemFailure(error.value());

    const std::string text =
        "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + *exec + "\n";
    // Placed in the entry's own folder because a rename cannot cross file systems. The name does
    // not end in .desktop, so a session does not take the unfinished file for an entry.
    std::string temporary =
        (entry_->parent_path() / ("." + entry_->filename().string() + ".XXXXXX"));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return systemFailure(errno);
    // mkstemp makes the file readable by its owner alone; fchmod sets the usual mode regardless of
    // the umask.
    bool written = ::fchmod(fd, 0644) == 0;
    for (std::string_view rest = text; written && !rest.empty();) {
        // A write may take only part of the text, so the loop goes on with the rest, and an
        // interrupted call is repeated.
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Kept now because close may overwrite the errno of a failed fchmod or write.
    const int writeError = errno;
    if (::close(fd) != 0 && written) written = false;
    if (!written || ::rename(temporary.c_str(), entry_->c_str()) != 0) {
        // Read before the unlink, which may change errno too.
        const int code = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return systemFailure(code);
    }
    return {};
}

std::expected<void, LoginItemError> LinuxLoginItem::disable() {
    if (!entry_) return std::unexpected(LoginItemError{LoginItemError::Kind::noConfigFolder});
    if (::unlink(entry_->c_str()) != 0 && errno != ENOENT) return systemFailure(errno);
    return {};
}

}  // namespace duvela::platform
