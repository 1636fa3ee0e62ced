// Ejecting an installer image the application was copied from: its file system unmounted and the
// loop device behind it released, so the image file can be deleted. Blocks its caller for at most
// a few seconds: call it off the main thread. Tests of the application use a fake.
#pragma once

#include <optional>
#include <string>

namespace duvela::platform {

class VolumeEjector {
  public:
    virtual ~VolumeEjector() = default;
    // None when the volume at `mountPoint` was ejected, else the failure's errno-style code.
    virtual std::optional<int> eject(const std::string& mountPoint) = 0;
};

// Through udisks2 on the system bus: `Filesystem.Unmount` of the loop device (or its partition)
// mounted at the mount point, then `Loop.Delete` of the loop device; the mount table is read from
// `<root>/proc/self/mountinfo`.
class LinuxUdisksEjector final : public VolumeEjector {
  public:
    explicit LinuxUdisksEjector(std::string root = "/") : root_(std::move(root)) {}
    std::optional<int> eject(const std::string& mountPoint) override;

    // The udisks objects of a loop device or of a partition of one: the file system's
    // ("/dev/loop3p1" → ".../block_devices/loop3p1") and the loop device's (".../loop3"); none
    // for any other device.
    struct LoopObjects {
        std::string filesystem;
        std::string loop;
        friend bool operator==(const LoopObjects&, const LoopObjects&) = default;
    };
    static std::optional<LoopObjects> loopObjects(const std::string& device);

  private:
    std::string root_;
};

}  // namespace duvela::platform
