// The mounted volumes and the disk images they come from. An installer image stands here for a
// read-only file system mounted from a loop device (or from a partition of one); its image file is
// the loop device's backing file. The copy of the application a release unpacks is a folder
// holding the program `duvela` and its `build-info.json`, at the volume's top or in a folder
// directly inside it. LinuxVolumeReader reads /proc/self/mountinfo and /sys/block/loop*/ under a
// root folder
// ("/" normally, a fixture tree in tests) and never fails: what cannot be read is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::platform {

struct MountedVolume {
    std::string path;  // the mount point, as the kernel names it
    std::optional<std::string> name;
    bool readOnly = false;
    // The folder holding a copy of the application; looked for on read-only volumes only.
    std::optional<std::string> copy = std::nullopt;
    friend bool operator==(const MountedVolume&, const MountedVolume&) = default;
};

struct DiskImageMount {
    std::string mountPoint;
    std::optional<std::string> imagePath;
    friend bool operator==(const DiskImageMount&, const DiskImageMount&) = default;
};

// One line of /proc/self/mountinfo.
struct MountInfoEntry {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string mountPoint;
    bool readOnly = false;
    std::string source;
    friend bool operator==(const MountInfoEntry&, const MountInfoEntry&) = default;
};

inline constexpr std::string_view copyProgramName = "duvela";
inline constexpr std::string_view copyBuildInfoName = "build-info.json";

// Whether `folder` holds a copy of the application: the program and its build information, both
// regular files.
bool holdsApplicationCopy(const std::filesystem::path& folder);

// The entries of a mountinfo text; lines of another shape are skipped. Octal escapes ("\040")
// in paths are decoded.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

class VolumeReader {
  public:
    virtual ~VolumeReader() = default;
    virtual std::vector<MountedVolume> volumes() = 0;
    // Nothing when the mount table cannot be read.
    virtual std::optional<std::vector<DiskImageMount>> diskImages() = 0;
};

class LinuxVolumeReader final : public VolumeReader {
  public:
    explicit LinuxVolumeReader(std::filesystem::path root = "/") : root_(std::move(root)) {}
    std::vector<MountedVolume> volumes() override;
    std::optional<std::vector<DiskImageMount>> diskImages() override;

  private:
    std::optional<std::vector<MountInfoEntry>> mounts() const;
    std::filesystem::path under(std::string_view absolute) const;

    std::filesystem::path root_;
};

}  // namespace duvela::platform
