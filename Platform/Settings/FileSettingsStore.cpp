/*
 * Keeps settings in one JSON file with a view of it in memory, and shares the file with other
 * processes. Opening prepares the folder, reads the file under a lock file and moves unreadable
 * content aside. A change is first recorded as pending, then laid over what the file holds now and
 * written through a temporary file renamed into place. Reading a value compares the file's stamp
 * with the last one seen and reloads on a difference. The mutex orders threads using one store,
 * the lock file orders writers across stores and processes.
 */
#include "Platform/Settings/FileSettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace duvela::platform {

namespace {

using Json = nlohmann::json;

// decode accepts this number alone, so raising it makes existing files unreadable and open would
// set them aside.
constexpr std::int64_t currentFormat = 1;
// A value at the deepest nesting the store takes must read back.
static_assert(2 * SettingsStore::maxNesting + 1 <= FileSettingsStore::maxFileDepth);
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An empty HOME counts as unset; the password entry of the real user id comes next, and the root
// folder is the last resort.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// Makes each missing level with mode 0700, parents first: /a/b is tried as /, /a and /a/b. Levels
// that exist keep their mode. Returns 0 or an errno value.
int createFolders(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    // mkdir answers EEXIST for a plain file of that name too, so the last level must still prove
    // to be a folder. A link to a folder passes, since stat follows it.
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return 0;
}

// The writer and removeLeftovers both build on this prefix; if they differed, abandoned temporary
// files would stay. A file named "s.json" gives ".s.json.tmp.".
std::string tempPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp.";
}

// Joins three bytes into a 24-bit number and writes its four groups of six bits, highest first:
// 77, 97, 110 make 0x4D616E, the groups 19, 22, 5, 46 and the text "TWFu".
std::string encodeBase64(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(base64Alphabet[(n >> shift) & 63]);
    }
    // One or two bytes left over are filled up with zero bits and padded: 77 alone gives "TQ==",
    // 77 and 97 give "TWE=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2) n |= bytes[i + 1] << 8;
        out.push_back(base64Alphabet[(n >> 18) & 63]);
        out.push_back(base64Alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? base64Alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Only what encodeBase64 writes: padded, and no stray bits in the last character.
std::optional<Bytes> decodeBase64(std::string_view text) {
    // Empty text passes this check and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; elsewhere '=' goes on
            // to the alphabet lookup, which refuses it.
            if (c == '=' && last && k >= 2) {
                ++padding;
                n <<= 6;
                continue;
            }
            if (padding > 0) return std::nullopt;
            const auto index = base64Alphabet.find(c);
            if (index == std::string_view::npos) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(index);
        }
        // The bits dropped by the padding must be zero, so that each byte sequence has one
        // spelling: "TQ==" gives 0x4D0000 and passes, "TR==" gives 0x4D1000 and is refused.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// Wraps a value in an object whose one member names its kind, such as {"integer": 5}, so that
// integers and reals, or text and bytes, stay apart when read back. Each array or dictionary adds
// two levels of JSON nesting, its wrapper and its container.
Json encodeNode(const SettingValue& value) {
    Json node = Json::object();
    if (const bool* b = value.asBool()) {
        node["bool"] = *b;
    } else if (const std::int64_t* i = value.asInteger()) {
        node["integer"] = *i;
    } else if (const double* d = value.asReal()) {
        node["real"] = *d;
    } else if (const std::string* s = value.asString()) {
        node["string"] = *s;
    } else if (const Bytes* data = value.asData()) {
        node["data"] = encodeBase64(*data);
    } else if (const auto* array = value.asArray()) {
        Json elements = Json::array();
        for (const auto& element : *array) elements.push_back(encodeNode(element));
        node["array"] = std::move(elements);
    } else if (const auto* dictionary = value.asDictionary()) {
        Json members = Json::object();
        for (const auto& [key, element] : *dictionary) members[key] = encodeNode(element);
        node["dictionary"] = std::move(members);
    }
    return node;
}

// Carries the reason from any depth of decodeNode up to decode, which catches it and returns the
// text as an error.
struct Unreadable {
    std::string reason;
};

// The inverse of encodeNode. `where` grows on the way down, so a bad third element under the key
// "a" is reported at "a[2]". The recursion is bounded because decode checks the nesting
// beforehand.
SettingValue decodeNode(const Json& node, const std::string& where) {
    if (!node.is_object() || node.size() != 1)
        throw Unreadable{where + ": a value is an object with one member naming its kind"};
    const auto member = node.begin();
    const std::string kind = member.key();
    const Json& payload = member.value();
    auto wrong = [&] { return Unreadable{where + ": not a value of kind \"" + kind + "\""}; };
    if (kind == "bool") {
        if (!payload.is_boolean()) throw wrong();
        return SettingValue(payload.get<bool>());
    }
    if (kind == "integer") {
        // The parser holds non-negative numbers as unsigned, so a value above the signed maximum,
        // such as 9223372036854775808, must be refused before the cast would change it.
        if (payload.is_number_unsigned()) {
            const auto u = payload.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw wrong();
            return SettingValue(static_cast<std::int64_t>(u));
        }
        // Negative integers arrive here; a number written as 1.0 is a float to the parser and is
        // refused.
        if (!payload.is_number_integer()) throw wrong();
        return SettingValue(payload.get<std::int64_t>());
    }
    if (kind == "real") {
        // An integer is accepted as well, so 2 reads as 2.0.
        if (!payload.is_number()) throw wrong();
        return SettingValue(payload.get<double>());
    }
    if (kind == "string") {
        if (!payload.is_string()) throw wrong();
        return SettingValue(payload.get<std::string>());
    }
    if (kind == "data") {
        if (!payload.is_string()) throw wrong();
        auto bytes = decodeBase64(payload.get_ref<const std::string&>());
        if (!bytes) throw wrong();
        return SettingValue(std::move(*bytes));
    }
    if (kind == "array") {
        if (!payload.is_array()) throw wrong();
        SettingValue::Array elements;
        elements.reserve(payload.size());
        for (std::size_t i = 0; i < payload.size(); ++i)
            elements.push_back(decodeNode(payload[i], where + "[" + std::to_string(i) + "]"));
        return SettingValue(std::move(elements));
    }
    if (kind == "dictionary") {
        if (!payload.is_object()) throw wrong();
        SettingValue::Dictionary members;
        for (const auto& [key, element] : payload.items())
            members.insert_or_assign(key, decodeNode(element, where + "." + key));
        return SettingValue(std::move(members));
    }
    throw Unreadable{where + ": unknown kind \"" + kind + "\""};
}

// The deepest nesting of arrays and objects in a JSON text is at most `limit`, counted in one
// pass without recursion, so that no file can drive the parser or the decoder deeper.
bool nestedWithin(std::string_view text, int limit) {
    // `{"a": [1]}` reaches depth 2. Brackets inside strings do not count, and a backslash skips
    // the next character so that an escaped quote does not end the string. Unbalanced text is left
    // for the parser to refuse.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something";
}

// A folder gets EISDIR and everything else EINVAL, so the number alone tells a folder apart.
SettingsError notARegularFile(const std::filesystem::path& path, mode_t mode) {
    return SettingsError{S_ISDIR(mode) ? EISDIR : EINVAL, path,
                         kindOf(mode) + ", not a regular file; it was left as it is"};
}

std::string tooLarge() {
    return "larger than " + std::to_string(FileSettingsStore::maxFileSize >> 20) + " MiB";
}

// What is at the settings path.
struct Contents {
    // False without an error means that nothing is at the path. When true, `unfit` has to be
    // looked at before `text`, which is empty for an unfit file.
    bool exists = false;
    std::string text;
    // Why a regular file cannot hold settings, found before reading it.
    std::optional<std::string> unfit;
};

// Reads the file at `path` when it is a regular file of a sensible size; never opens anything
// else, so a device, a named pipe or a folder can neither block nor flood the reader.
std::expected<Contents, SettingsError> readFile(const std::filesystem::path& path,
                                                bool makePrivate) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved at once, because the lstat call below can overwrite errno.
        const int error = errno;
        struct stat link {};
        // stat gives ENOENT both for nothing at all and for a link without a target; lstat tells
        // them apart. Taken for a missing file, the link would be replaced by the next write.
        if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            std::error_code ignored;
            const auto target = std::filesystem::read_symlink(path, ignored);
            return std::unexpected(SettingsError{
                ENOENT, path,
                "a link to " + target.string() + ", which leads nowhere; it was left as it is"});
        }
        if (error == ENOENT) return Contents{};
        return std::unexpected(SettingsError{error, path});
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(notARegularFile(path, info.st_mode));
    // Too large is a finding about the content, not an error, so open can set the file aside
    // instead of failing.
    if (static_cast<std::uintmax_t>(info.st_size) > FileSettingsStore::maxFileSize)
        return Contents{true, {}, tooLarge()};

    // Whatever replaced the file since the look above must not block the open either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(SettingsError{errno, path});
    // Callers build the error before this runs, so errno is read before close can change it.
    auto fail = [&](SettingsError error) -> std::expected<Contents, SettingsError> {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    // The path may name another file by now, so type, owner and mode are taken from the open
    // descriptor.
    if (::fstat(fd, &info) != 0) return fail(SettingsError{errno, path});
    if (!S_ISREG(info.st_mode)) return fail(notARegularFile(path, info.st_mode));
    // Another user's file is left as it is, since changing the mode takes ownership. The mask
    // 07777 includes the setuid, setgid and sticky bits, so these are cleared too.
    if (makePrivate && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0600 &&
        ::fchmod(fd, 0600) != 0)
        return fail(SettingsError{errno, path});

    Contents contents{true, {}, std::nullopt};
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(SettingsError{errno, path});
        if (n == 0) break;
        contents.text.append(buffer, static_cast<std::size_t>(n));
        // The file can grow after its size was looked at, so the limit is held during the read as
        // well, at most one buffer late.
        if (contents.text.size() > FileSettingsStore::maxFileSize) {
            contents.text.clear();
            contents.unfit = tooLarge();
            break;
        }
    }
    ::close(fd);
    return contents;
}

// Brings a folder of the user's to 0700.
int makeFolderPrivate(const std::filesystem::path& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return errno;
    // A folder with another owner, or one already at 0700, counts as success without a change.
    if (info.st_uid != ::geteuid() || (info.st_mode & 07777) == 0700) return 0;
    return ::chmod(directory.c_str(), 0700) == 0 ? 0 : errno;
}

// Holds the lock every process takes around reading and writing the settings file. The lock
// lives on a file of its own beside the settings, since the settings file is replaced on every
// write and a lock on it would lock an old copy.
class FileLock {
  public:
    // Blocks until the exclusive lock is granted. Each call opens a descriptor of its own, and
    // flock treats these as rivals even within one process, so a thread that takes the lock twice
    // for the same path waits forever.
    static std::expected<FileLock, SettingsError> take(const std::filesystem::path& path) {
        const auto lockPath = path.parent_path() / ("." + path.filename().string() + ".lock");
        const int fd =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return std::unexpected(SettingsError{errno, lockPath});
        // From here the object owns the descriptor, so each early return below closes it.
        FileLock lock(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) return std::unexpected(SettingsError{errno, lockPath});
        if (!S_ISREG(info.st_mode)) return std::unexpected(notARegularFile(lockPath, info.st_mode));
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return std::unexpected(SettingsError{errno, lockPath});
        return lock;
    }
    // The source is left with -1, so that one destructor alone closes the descriptor and the lock
    // is not let go when a temporary dies.
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
    }

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Flushes the folder's entries, without which a finished rename may be lost in a crash. Returns 0
// or an errno value.
int syncFolder(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Deletes temporary files left by writers that did not finish. The caller must hold the file lock,
// or this could delete a file that another process is about to rename into place.
void removeLeftovers(const std::filesystem::path& path) {
    const std::string prefix = tempPrefix(path);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error))
        if (entry.path().filename().string().starts_with(prefix))
            std::filesystem::remove(entry.path(), error);
}

// Moves an unreadable file to "<name>.unreadable-<local time>[-<n>]" without replacing anything.
std::expected<std::filesystem::path, int> moveAside(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.filename().string() + ".unreadable-" + stamp;
    // Files set aside within the same second share the base name, so the second attempt appends
    // "-2", the third "-3". After 999 taken names the answer is EEXIST.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const auto target =
            path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        // RENAME_NOREPLACE makes the check for a free name and the move a single step, so a file
        // that appears in between is not lost.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(path.parent_path());
            return target;
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

// With XDG_CONFIG_HOME set to /x the file lies in /x/duvela; unset or empty, it lies in
// .config/duvela under the home folder.
std::filesystem::path FileSettingsStore::defaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG base directories must be absolute; a relative value is ignored.
    const std::filesystem::path base = config && config[0] == '/'
                                           ? std::filesystem::path(config)
                                           : std::filesystem::path(homeFolder()) / ".config";
    return base / "duvela" / fileName;
}

// Json keeps object members sorted by key, so equal dictionaries give the same text.
std::string FileSettingsStore::encode(const SettingValue::Dictionary& values) {
    Json members = Json::object();
    for (const auto& [key, value] : values) members[key] = encodeNode(value);
    Json file = Json::object();
    file["format"] = currentFormat;
    file["values"] = std::move(members);
    return file.dump(1) + "\n";
}

std::expected<SettingValue::Dictionary, std::string> FileSettingsStore::decode(
    std::string_view text) {
    // Must come before the parse, since it bounds the depth of everything after it.
    if (!nestedWithin(text, maxFileDepth))
        return std::unexpected("nested deeper than " + std::to_string(maxFileDepth) + " levels");
    // With exceptions turned off, a syntax error comes back as a discarded value.
    const Json file = Json::parse(text, nullptr, false);
    if (file.is_discarded()) return std::unexpected("not JSON");
    if (!file.is_object()) return std::unexpected("not a JSON object");
    const auto format = file.find("format");
    if (format == file.end() || !format->is_number_integer() ||
        format->get<std::int64_t>() != currentFormat)
        return std::unexpected("no format 1");
    const auto values = file.find("values");
    if (values == file.end() || !values->is_object()) return std::unexpected("no values");
    SettingValue::Dictionary decoded;
    try {
        // One bad value fails the whole decode, so callers do not get a partial dictionary. The
        // key starts the path used in the reason.
        for (const auto& [key, node] : values->items())
            decoded.insert_or_assign(key, decodeNode(node, key));
    } catch (const Unreadable& unreadable) {
        return std::unexpected(unreadable.reason);
    }
    return decoded;
}

// The order matters: the folder has to exist before the lock file can be made in it, and the lock
// is held until the return, so cleaning up, reading and setting aside happen while no other store
// writes.
std::expected<FileSettingsStore::Opened, SettingsError> FileSettingsStore::open(
    const std::filesystem::path& path) {
    const auto directory = path.parent_path();
    if (const int error = createFolders(directory); error != 0)
        return std::unexpected(SettingsError{error, directory});
    if (const int error = makeFolderPrivate(directory); error != 0)
        return std::unexpected(SettingsError{error, directory});
    auto lock = FileLock::take(path);
    if (!lock) return std::unexpected(lock.error());
    removeLeftovers(path);

    Opened opened;
    SettingValue::Dictionary values;
    auto contents = readFile(path, true);
    // A file that cannot be read at all fails the open and stays in place; only content that was
    // judged unreadable is moved.
    if (!contents) return std::unexpected(contents.error());
    if (contents->exists) {
        auto decoded = contents->unfit ? std::expected<SettingValue::Dictionary, std::string>(
                                             std::unexpect, *contents->unfit)
                                       : decode(contents->text);
        if (decoded) {
            values = std::move(*decoded);
        } else {
            // The store then starts empty, and `setAside` tells the caller where the old file went
            // and why. If the move fails, so does the open, which leaves the file where it is.
            auto moved = moveAside(path);
            if (!moved) return std::unexpected(SettingsError{moved.error(), path});
            opened.setAside = SetAside{*moved, decoded.error()};
        }
    }
    opened.store =
        std::shared_ptr<FileSettingsStore>(new FileSettingsStore(path, std::move(values)));
    // Stamped while the lock is still held, so the stamp matches the content just read; with no
    // file it is empty.
    opened.store->seen_ = stampOf(path);
    return opened;
}

FileSettingsStore::FileSettingsStore(std::filesystem::path path, SettingValue::Dictionary values)
    : path_(std::move(path)), values_(std::move(values)) {}

// Device, inode, size and modification time stand for one version of the file. The time is in
// nanoseconds: 2 s and 5 ns give 2000000005. A missing or non-regular file has no stamp.
std::optional<FileSettingsStore::Stamp> FileSettingsStore::stampOf(
    const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return Stamp{
        info.st_dev, info.st_ino, info.st_size,
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The caller must hold mutex_, since this replaces values_ and seen_ although it is const.
void FileSettingsStore::followFile() const {
    // Taken before the read: if a writer replaces the file in between, newer content is kept under
    // the older stamp and the next call simply reads again.
    const auto now = stampOf(path_);
    // A file gone keeps the view: the next change writes it again.
    if (!now || now == seen_) return;
    // A file that cannot be read keeps the view too, and is not read again until it is replaced.
    seen_ = now;
    // Each write renames a whole file into place, so the file read here is one writer's whole.
    auto contents = readFile(path_, false);
    if (!contents || !contents->exists || contents->unfit) return;
    auto decoded = decode(contents->text);
    if (!decoded) return;
    values_ = std::move(*decoded);
    // This store's own changes the file does not have yet stay on top.
    applyPending();
}

// Returns a copy, which a later reload of values_ cannot touch.
std::optional<SettingValue> FileSettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    followFile();
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::expected<void, SettingsError> FileSettingsStore::set(std::string_view key,
                                                          SettingValue value) {
    // Refused before anything is recorded, so the view and the pending changes stay as they were.
    if (!storable(key, value)) return std::unexpected(SettingsError{EINVAL, path_});
    return change(key, std::move(value));
}

std::expected<void, SettingsError> FileSettingsStore::remove(std::string_view key) {
    // The empty optional marks a deletion in pending_.
    return change(key, std::nullopt);
}

// Deletions are kept as entries without a value; otherwise a reload would bring the key back from
// the file. Applying the same entries again changes nothing.
void FileSettingsStore::applyPending() const {
    for (const auto& [key, value] : pending_) {
        if (value)
            values_.insert_or_assign(key, *value);
        else
            values_.erase(key);
    }
}

// Merges by key instead of writing the old view: if this store saw a=1, another process has added
// b=2 and a is now set to 3, the file ends with a=3 and b=2. After a failed write the entry stays
// in pending_, and the next change carries it along.
std::expected<void, SettingsError> FileSettingsStore::change(std::string_view key,
                                                             std::optional<SettingValue> value) {
    std::lock_guard lock(mutex_);
    // Needed only if the change is taken back while there is no file to restore the view from.
    std::optional<SettingValue> before;
    if (auto found = values_.find(key); found != values_.end()) before = found->second;
    pending_.insert_or_assign(std::string(key), std::move(value));
    applyPending();  // the value is set even when the write below fails

    // Waits for other writers with mutex_ held, so this store's readers wait too. The lock spans
    // reading, merging and renaming, or another writer's change in between would be lost.
    auto fileLock = FileLock::take(path_);
    if (!fileLock) return std::unexpected(fileLock.error());
    auto contents = readFile(path_, false);
    if (!contents) return std::unexpected(contents.error());
    // A file gone since (removed by hand) is written again from this store's view.
    SettingValue::Dictionary onDisk;
    if (contents->exists) {
        auto decoded = contents->unfit ? std::expected<SettingValue::Dictionary, std::string>(
                                             std::unexpect, *contents->unfit)
                                       : decode(contents->text);
        // Another writer's file that cannot be read is not written over; a restart sets it aside.
        if (!decoded)
            return std::unexpected(
                SettingsError{EBADMSG, path_, "no longer a settings file: " + decoded.error()});
        onDisk = std::move(*decoded);
        values_ = onDisk;
        applyPending();
    }
    // Nothing differs, so no file is written. Without a file onDisk is empty, so an empty view
    // does not create one.
    if (values_ == onDisk) {
        pending_.clear();
        seen_ = stampOf(path_);
        return {};
    }

    const std::string text = encode(values_);
    // Nothing is written that a reader would refuse: the change is taken back, the file stays.
    if (text.size() > maxFileSize || !nestedWithin(text, maxFileDepth)) {
        // Left in pending_, the entry would make later changes fail for the same reason. Earlier
        // pending entries stay.
        pending_.erase(std::string(key));
        if (contents->exists) {
            values_ = std::move(onDisk);
            applyPending();
        } else if (before) {
            values_.insert_or_assign(std::string(key), std::move(*before));
        } else {
            values_.erase(std::string(key));
        }
        return std::unexpected(SettingsError{EFBIG, path_, "the settings would be " + tooLarge()});
    }
    const auto directory = path_.parent_path();
    // The temporary file sits in the same folder because rename cannot cross file systems.
    // mkostemp replaces the six X in this string, so it then holds the real name.
    std::string temp = (directory / (tempPrefix(path_) + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::unexpected(SettingsError{errno, directory});

    // Removes the temporary file and leaves the settings file untouched. The error comes in by
    // value, so unlink cannot change it.
    auto fail = [&](int error) -> std::expected<void, SettingsError> {
        ::unlink(temp.c_str());
        return std::unexpected(SettingsError{error, path_});
    };
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole
    // text is out.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the settings
    // name on an incomplete file.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), path_.c_str()) != 0) return fail(errno);
    // The rename has put the change in effect, so it is no longer pending, and the new stamp keeps
    // the next read from reloading this store's own write.
    pending_.clear();
    seen_ = stampOf(path_);
    // An error here means that the new file is in place but may not outlast a crash.
    if (const int error = syncFolder(directory); error != 0)
        return std::unexpected(SettingsError{error, directory});
    return {};
}

}  // namespace duvela::platform
