/*
 * Turns the volume reader's records into values with standardised paths, then picks the disk image
 * that could be ejected. The constructors standardise mount points and volume paths, so candidate
 * and isMounted can compare them as plain strings. An unreadable mount table stays an absent value
 * all the way through and yields no candidate.
 */
#include "DuvelaMacCore/Checks/InstallerVolumeCheck.h"

#include <filesystem>

namespace duvela::InstallerVolumeCheck {

std::string standardizedPath(std::string_view path) {
    std::string text = std::filesystem::path(path).lexically_normal().string();
    // The normal form keeps a final slash: "/Volumes/A/../B/" becomes "/Volumes/B/" and then
    // "/Volumes/B". The size test keeps "/" whole. The work is purely on text, so symbolic links
    // are not followed.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

DiskImageMount::DiskImageMount(std::string_view mountPoint, std::optional<std::string> imagePath)
    : mountPoint(standardizedPath(mountPoint)), imagePath(std::move(imagePath)) {}

Volume::Volume(std::string_view path, std::optional<std::string> name, bool readOnly,
               bool hasDuvelaApp, std::optional<std::string> copyFolder)
    : path(standardizedPath(path)),
      name(std::move(name)),
      readOnly(readOnly),
      hasDuvelaApp(hasDuvelaApp),
      copyFolder(std::move(copyFolder)) {}

std::string Volume::appPath() const {
    // copyFolder is stored as given, not standardised, so a caller that compares this result must
    // standardise it first, as candidate does.
    return copyFolder ? *copyFolder : path;
}

Candidate::Candidate(std::string_view volumePath, std::string name,
                     std::optional<std::string> imagePath)
    : volumePath(standardizedPath(volumePath)),
      name(std::move(name)),
      imagePath(std::move(imagePath)) {}

std::optional<std::vector<DiskImageMount>> mounts(platform::VolumeReader& reader) {
    auto images = reader.diskImages();
    if (!images) return std::nullopt;
    std::vector<DiskImageMount> result;
    for (auto& image : *images) {
        if (image.mountPoint.empty()) continue;
        result.emplace_back(image.mountPoint, std::move(image.imagePath));
    }
    return result;
}

std::vector<Volume> volumes(platform::VolumeReader& reader) {
    std::vector<Volume> result;
    for (auto& volume : reader.volumes())
        result.emplace_back(volume.path, std::move(volume.name), volume.readOnly,
                            volume.copy.has_value(), std::move(volume.copy));
    return result;
}

std::optional<Candidate> candidate(
    const std::vector<Volume>& volumes, const std::optional<std::vector<DiskImageMount>>& mounts,
    std::string_view bundlePath,
    const std::function<bool(const std::string& appPath)>& copyCounts) {
    if (!mounts) return std::nullopt;
    const std::string running = standardizedPath(bundlePath);
    for (const auto& volume : volumes) {
        if (!volume.readOnly || !volume.hasDuvelaApp) continue;
        if (standardizedPath(volume.appPath()) == running) continue;  // never the running copy
        const DiskImageMount* mount = nullptr;
        for (const auto& m : *mounts) {
            if (m.mountPoint == volume.path) {
                mount = &m;
                break;
            }
        }
        if (!mount) continue;
        // Asked last, so the caller's test runs only for a copy on a read-only disk image that is
        // not the running one.
        if (!copyCounts(volume.appPath())) continue;
        // A missing or empty name falls back to the last path component, "Duvela" for
        // "/Volumes/Duvela". "/" has no such component and stands for itself.
        std::string name = volume.name && !volume.name->empty() ? *volume.name
                           : volume.path == "/"
                               ? volume.path
                               : std::filesystem::path(volume.path).filename().string();
        return Candidate(volume.path, std::move(name), mount->imagePath);
    }
    return std::nullopt;
}

bool isMounted(const Candidate& candidate,
               const std::optional<std::vector<DiskImageMount>>& mounts) {
    if (!mounts) return false;
    // Both fields must match, so a different image mounted later at the same point does not count
    // as this candidate.
    for (const auto& mount : *mounts)
        if (mount.mountPoint == candidate.volumePath && mount.imagePath == candidate.imagePath)
            return true;
    return false;
}

}  // namespace duvela::InstallerVolumeCheck
