/*
 * Reads the kernel's mount table and loop device entries below a root folder and builds lists of
 * volumes and of disk image mounts. Both lists start from the parsed mount table. For volumes,
 * each read-only mount is then searched for a copy of the application; for disk images, mounts are
 * joined by device number with the loop devices that have a file behind them. Nothing is cached,
 * so each call reads the files again.
 */
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "Platform/Volumes/VolumeReader.h"

namespace duvela::platform {

namespace {

// None means the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// Turns a backslash and three octal digits into one byte: "\040" is 4 << 3 = 32, a space. Anything
// else is copied unchanged. Decoded output is not looked at again, so "\134040" becomes the text
// "\040" and not a space.
std::string decodeOctal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) &&
            isOctal(text[i + 2]) && isOctal(text[i + 3])) {
            out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) |
                                            ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            // Together with the loop's own step this skips all four characters.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits at spaces, taking a run of them as one. The results point into the caller's line, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        result.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return result;
}

// Compares whole comma-separated options, so "ro" is found in "ro,nosuid" but not in
// "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view option) {
    while (!options.empty()) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == option) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

// Reads "7:3" as major 7 and minor 3. Both halves must be numbers to their last character, so
// "7:", "7:3x" and "7:3\n" give nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> deviceNumbers(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint32_t major = 0, minor = 0;
    const auto first = text.substr(0, colon), second = text.substr(colon + 1);
    const auto a = std::from_chars(first.data(), first.data() + first.size(), major);
    const auto b = std::from_chars(second.data(), second.data() + second.size(), minor);
    if (a.ec != std::errc() || a.ptr != first.data() + first.size() || b.ec != std::errc() ||
        b.ptr != second.data() + second.size())
        return std::nullopt;
    return std::pair{major, minor};
}

// Sysfs values end in a line feed, which would make deviceNumbers refuse them and would become
// part of an image's path.
std::string_view withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        const auto parts = fields(line);
        // id, parent, major:minor, root, mount point, options, [optional fields...], "-", type,
        // source, super options
        std::size_t separator = 6;
        while (separator < parts.size() && parts[separator] != "-") ++separator;
        // The search for "-" starts after the six fixed fields, so the fixed indices used below
        // exist as well. In "36 35 7:3 / /mnt ro shared:1 - iso9660 /dev/loop3 ro" the hyphen is
        // field 7, the source field 9 and the super options field 10.
        if (separator + 2 >= parts.size()) continue;
        const auto numbers = deviceNumbers(parts[2]);
        if (!numbers) continue;
        MountInfoEntry entry;
        entry.major = numbers->first;
        entry.minor = numbers->second;
        // Decoding must follow the splitting, or a space in a path would cut the field in two.
        entry.mountPoint = decodeOctal(parts[4]);
        entry.source = decodeOctal(parts[separator + 2]);
        const std::string_view superOptions =
            separator + 3 < parts.size() ? parts[separator + 3] : std::string_view();
        // A mount can be read-only by its own options or because its file system is; either one
        // counts.
        entry.readOnly = hasOption(parts[5], "ro") || hasOption(superOptions, "ro");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The leading slash has to go: joining an absolute path to `root_` would discard `root_`.
std::filesystem::path LinuxVolumeReader::under(std::string_view absolute) const {
    return root_ / std::filesystem::path(absolute).relative_path();
}

std::optional<std::vector<MountInfoEntry>> LinuxVolumeReader::mounts() const {
    const auto text = readText(under("/proc/self/mountinfo"));
    if (!text) return std::nullopt;
    return parseMountInfo(*text);
}

bool holdsApplicationCopy(const std::filesystem::path& folder) {
    struct stat info {};
    const auto isFile = [&](std::string_view name) {
        // lstat does not follow links, so a symbolic link to a program or build file does not
        // count as one.
        return ::lstat((folder / std::string(name)).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    };
    return isFile(copyProgramName) && isFile(copyBuildInfoName);
}

namespace {

// A release unpacked at the volume's top, or into one folder directly inside it (the first in
// name order). Only so many folders are looked into, so a large volume costs little.
std::optional<std::filesystem::path> copyOn(const std::filesystem::path& top) {
    if (holdsApplicationCopy(top)) return top;
    constexpr std::size_t foldersLookedInto = 64;
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    // The limit counts folders, not files, and applies in the order the directory lists them.
    // Sorting comes afterwards, so with more than 64 folders the name order holds only among those
    // gathered.
    for (std::filesystem::directory_iterator it(top, error), end;
         !error && it != end && folders.size() < foldersLookedInto; it.increment(error)) {
        // Kept apart from the loop's error, so one entry that cannot be examined is skipped
        // without ending the search. is_directory follows links, hence the second test.
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders)
        if (holdsApplicationCopy(folder)) return folder;
    return std::nullopt;
}

}  // namespace

// An unreadable mount table gives an empty list here, whereas diskImages() returns none.
std::vector<MountedVolume> LinuxVolumeReader::volumes() {
    std::vector<MountedVolume> result;
    const auto entries = mounts();
    if (!entries) return result;
    for (const auto& entry : *entries) {
        MountedVolume volume;
        volume.path = entry.mountPoint;
        volume.readOnly = entry.readOnly;
        // Only a read-only volume can be an installer image; other mounts (network ones among
        // them) are not looked into.
        if (volume.readOnly) {
            const auto top = under(entry.mountPoint);
            // The search runs below `root_`, but the path reported is the kernel's: with root
            // "/fixture" and mount point "/mnt/a", a copy found in "/fixture/mnt/a/duvela-1.5" is
            // given as "/mnt/a/duvela-1.5".
            if (const auto copy = copyOn(top))
                volume.copy =
                    *copy == top
                        ? entry.mountPoint
                        : (std::filesystem::path(entry.mountPoint) / copy->filename()).string();
        }
        result.push_back(std::move(volume));
    }
    return result;
}

// Works in two passes: first a map from device numbers to image files, then a lookup of each mount
// in it. Numbers are compared rather than source names, so the result does not depend on how a
// mount names its device.
std::optional<std::vector<DiskImageMount>> LinuxVolumeReader::diskImages() {
    const auto entries = mounts();
    if (!entries) return std::nullopt;

    // Device numbers of loop devices and their partitions, with the image file behind each.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::string>> images;
    std::error_code error;
    const auto blocks = under("/sys/block");
    for (std::filesystem::directory_iterator it(blocks, error), end; !error && it != end;
         it.increment(error)) {
        const std::string device = it->path().filename().string();
        if (!device.starts_with("loop")) continue;
        std::optional<std::string> image;
        if (const auto backing = readText(it->path() / "loop" / "backing_file")) {
            const auto path = withoutLineEnd(*backing);
            if (!path.empty()) image = std::string(path);
        }
        if (!image) continue;  // a loop device without a file behind it holds nothing
        // A partition has its own folder inside the device's, and its own numbers. For "loop3" the
        // prefix "loop3p" picks "loop3p1" and passes over folders such as "queue".
        std::vector<std::filesystem::path> nodes{it->path()};
        // A separate error: if the partitions cannot be listed, the device itself is still
        // recorded and the outer scan goes on.
        std::error_code inner;
        for (std::filesystem::directory_iterator part(it->path(), inner), partEnd;
             !inner && part != partEnd; part.increment(inner))
            if (part->path().filename().string().starts_with(device + "p"))
                nodes.push_back(part->path());
        for (const auto& node : nodes) {
            const auto dev = readText(node / "dev");
            if (!dev) continue;
            // A partition gets the image of the whole device, so mounts of either lead to the same
            // file.
            if (const auto numbers = deviceNumbers(withoutLineEnd(*dev))) images[*numbers] = image;
        }
    }

    std::vector<DiskImageMount> result;
    for (const auto& entry : *entries) {
        // Mounts not backed by a listed loop device are dropped. The rest keep the mount table's
        // order, and an image mounted twice appears twice.
        const auto found = images.find({entry.major, entry.minor});
        if (found == images.end()) continue;
        result.push_back(DiskImageMount{entry.mountPoint, found->second});
    }
    return result;
}

}  // namespace duvela::platform
