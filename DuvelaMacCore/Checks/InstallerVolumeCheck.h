// A leftover installer image: a mounted, read-only disk image that holds a copy of the application
// (the folder a release unpacks: the program and its build information) while the running
// application is not that copy. The model lists the volumes and the disk images
// (through the volume reader), passes a test of the copy it found, and offers to eject what this
// finds. Pure functions over plain records; every path in them is standardised (rule below).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Volumes/VolumeReader.h"

namespace duvela::InstallerVolumeCheck {

// "." and ".." resolved, repeated slashes joined, one final "/" removed except from "/" itself.
std::string standardizedPath(std::string_view path);

struct DiskImageMount {
    DiskImageMount(std::string_view mountPoint, std::optional<std::string> imagePath);
    std::string mountPoint;
    std::optional<std::string> imagePath;  // as the system gave it
    friend bool operator==(const DiskImageMount&, const DiskImageMount&) = default;
};

struct Volume {
    Volume(std::string_view path, std::optional<std::string> name, bool readOnly, bool hasDuvelaApp,
           std::optional<std::string> copyFolder = std::nullopt);
    std::string path;
    std::optional<std::string> name;
    bool readOnly = false;
    bool hasDuvelaApp = false;
    // Where on the volume the copy lies; the volume's top when not given.
    std::optional<std::string> copyFolder;
    std::string appPath() const;
    friend bool operator==(const Volume&, const Volume&) = default;
};

struct Candidate {
    Candidate(std::string_view volumePath, std::string name, std::optional<std::string> imagePath);
    std::string volumePath;
    std::string name;
    std::optional<std::string> imagePath;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// From the volume reader: the disk-image mounts (nothing when the mount table cannot be read) and
// the volumes.
std::optional<std::vector<DiskImageMount>> mounts(platform::VolumeReader& reader);
std::vector<Volume> volumes(platform::VolumeReader& reader);

// The first read-only volume with the application that is a mounted disk image, is not where the
// application runs from, and whose copy `copyCounts` accepts.
std::optional<Candidate> candidate(
    const std::vector<Volume>& volumes, const std::optional<std::vector<DiskImageMount>>& mounts,
    std::string_view bundlePath, const std::function<bool(const std::string& appPath)>& copyCounts);
bool isMounted(const Candidate& candidate,
               const std::optional<std::vector<DiskImageMount>>& mounts);

}  // namespace duvela::InstallerVolumeCheck
