#include "Platform/Settings/FileSettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace duvela::platform {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t currentFormat = 1;
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

int createFolders(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return 0;
}

std::string tempPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".tmp.";
}

std::string encodeBase64(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(base64Alphabet[(n >> shift) & 63]);
    }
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
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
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
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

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

struct Unreadable {
    std::string reason;
};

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
        if (payload.is_number_unsigned()) {
            const auto u = payload.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw wrong();
            return SettingValue(static_cast<std::int64_t>(u));
        }
        if (!payload.is_number_integer()) throw wrong();
        return SettingValue(payload.get<std::int64_t>());
    }
    if (kind == "real") {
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

std::expected<std::string, int> readWhole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

int syncFolder(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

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
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const auto target =
            path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(path.parent_path());
            return target;
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

std::filesystem::path FileSettingsStore::defaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG base directories must be absolute; a relative value is ignored.
    const std::filesystem::path base = config && config[0] == '/'
                                           ? std::filesystem::path(config)
                                           : std::filesystem::path(homeFolder()) / ".config";
    return base / "duvela" / fileName;
}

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
        for (const auto& [key, node] : values->items())
            decoded.insert_or_assign(key, decodeNode(node, key));
    } catch (const Unreadable& unreadable) {
        return std::unexpected(unreadable.reason);
    }
    return decoded;
}

std::expected<FileSettingsStore::Opened, SettingsError> FileSettingsStore::open(
    const std::filesystem::path& path) {
    if (const int error = createFolders(path.parent_path()); error != 0)
        return std::unexpected(SettingsError{error, path.parent_path()});
    removeLeftovers(path);

    Opened opened;
    SettingValue::Dictionary values;
    auto text = readWhole(path);
    if (!text && text.error() != ENOENT) return std::unexpected(SettingsError{text.error(), path});
    if (text) {
        auto decoded = decode(*text);
        if (decoded) {
            values = std::move(*decoded);
        } else {
            auto moved = moveAside(path);
            if (!moved) return std::unexpected(SettingsError{moved.error(), path});
            opened.setAside = SetAside{*moved, decoded.error()};
        }
    }
    opened.store =
        std::shared_ptr<FileSettingsStore>(new FileSettingsStore(path, std::move(values)));
    return opened;
}

FileSettingsStore::FileSettingsStore(std::filesystem::path path, SettingValue::Dictionary values)
    : path_(std::move(path)), values_(std::move(values)) {}

std::optional<SettingValue> FileSettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::expected<void, SettingsError> FileSettingsStore::set(std::string_view key,
                                                          SettingValue value) {
    if (!storable(key, value)) return std::unexpected(SettingsError{EINVAL, path_});
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end() && found->second == value && !dirty_) return {};
    values_.insert_or_assign(std::string(key), std::move(value));
    return writeLocked();
}

std::expected<void, SettingsError> FileSettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return {};
    values_.erase(found);
    return writeLocked();
}

std::expected<void, SettingsError> FileSettingsStore::writeLocked() {
    dirty_ = true;
    const std::string text = encode(values_);
    const auto directory = path_.parent_path();
    std::string temp = (directory / (tempPrefix(path_) + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::unexpected(SettingsError{errno, directory});

    auto fail = [&](int error) -> std::expected<void, SettingsError> {
        ::unlink(temp.c_str());
        return std::unexpected(SettingsError{error, path_});
    };
    std::size_t done = 0;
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
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), path_.c_str()) != 0) return fail(errno);
    if (const int error = syncFolder(directory); error != 0)
        return std::unexpected(SettingsError{error, directory});
    dirty_ = false;
    return {};
}

}  // namespace duvela::platform
