/*
 * Checks the way from the mount table to the installer image that is offered. parseMountInfo is
 * tested on raw lines, then LinuxVolumeReader on a made-up root with proc, sys and the mounted
 * folders, and last on a real loop mount in a private namespace. The volumes and images it reads
 * go through InstallerVolumeCheck, which asks a callback about each copy it finds and returns a
 * candidate. The last test needs root, mke2fs and a loop device, and skips itself without them.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/InstallerVolumeCheck.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Volumes/VolumeReader.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(VolumeReader, MountInfoLinesGiveDeviceMountPointAndReadOnly) {
    // The device is the third field, the mount point the fifth and the mount options the sixth;
    // the source and the options of the file system follow the lone dash. "\040" is an octal
    // escape for a space. The last three lines must be dropped: one has no such fields, one has a
    // device number that is no number, and one lacks the dash.
    const auto entries = parseMountInfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 7:0 / /media/u/Duvela\\040Installer ro,nosuid shared:2 master:1 - ext2 /dev/loop0 "
        "ro\n"
        "41 22 7:1 / /mnt/b rw - ext2 /dev/loop1 ro,errors=continue\n"
        "not a mount line\n"
        "42 22 x:1 / /mnt/c rw - ext2 /dev/x rw\n"
        "43 22 0:5 / /mnt/d rw\n");
    // Read-only in either set of options is enough: /mnt/b is mounted "rw", but its file system is
    // "ro".
    const std::vector<MountInfoEntry> expected{
        {8, 1, "/", false, "/dev/sda1"},
        {7, 0, "/media/u/Duvela Installer", true, "/dev/loop0"},
        {7, 1, "/mnt/b", true, "/dev/loop1"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(VolumeReader, LoopDevicesWithABackingFileAreDiskImages) {
    testing::TemporaryDirectory temp;
    const auto& root = temp.path();
    // Five mounts, each for one rule: a writable disk, a loop device, a partition on a loop
    // device, a loop device without a backing file, and a read-only disk that is no image.
    writeText(root / "proc/self/mountinfo",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "40 22 7:0 / /media/u/Duvela ro - ext2 /dev/loop0 ro\n"
              "41 22 259:3 / /media/u/Parted ro - ext2 /dev/loop1p1 ro\n"
              "42 22 7:2 / /mnt/detached ro - ext2 /dev/loop2 ro\n"
              "43 22 8:2 / /srv ro - ext4 /dev/sda2 ro\n");
    writeText(root / "sys/block/loop0/dev", "7:0\n");
    writeText(root / "sys/block/loop0/loop/backing_file", "/home/u/Duvela.img\n");
    writeText(root / "sys/block/loop1/dev", "7:1\n");
    writeText(root / "sys/block/loop1/loop/backing_file", "/home/u/parted.img\n");
    // The partition has the number 259:3 and no backing file of its own. It is found inside the
    // folder of loop1, which names the image.
    writeText(root / "sys/block/loop1/loop1p1/dev", "259:3\n");
    // No backing_file is written for loop2, so its mount is a volume but not a disk image.
    writeText(root / "sys/block/loop2/dev", "7:2\n");
    writeText(root / "sys/block/sda/dev", "8:0\n");
    const auto release = [](const fs::path& folder) {
        // The literal is split because "E" is a hexadecimal digit and would otherwise be read as
        // part of the \x7f escape.
        writeText(folder / "duvela",
                  "\x7f"
                  "ELF");
        writeText(folder / "build-info.json", "{\"version\": \"2.0\", \"build\": \"20\"}");
    };
    // At the top of one image, in a folder of the partitioned one beside a folder that holds the
    // program alone, and on a read-only system volume.
    release(root / "media/u/Duvela");
    // Comes before duvela-2.0 by name but has no build-info.json, so it must not be taken for a
    // copy.
    writeText(root / "media/u/Parted/a-program-only/duvela", "");
    release(root / "media/u/Parted/duvela-2.0");
    release(root / "srv");

    LinuxVolumeReader reader(root);
    const auto images = reader.diskImages();
    ASSERT_TRUE(images);
    // The paths are those of the mount table, without the temporary root in front. /mnt/detached
    // and /srv do not appear although both are read-only.
    const std::vector<DiskImageMount> expectedImages{
        {"/media/u/Duvela", "/home/u/Duvela.img"},
        {"/media/u/Parted", "/home/u/parted.img"},
    };
    EXPECT_EQ(*images, expectedImages);

    const auto volumes = reader.volumes();
    // Volumes, unlike images, include each valid mount, in the order of the table. The third value
    // is read-only, and the last is the folder that holds a copy: the mount point itself or a
    // folder directly in it.
    ASSERT_EQ(volumes.size(), 5u);
    EXPECT_EQ(volumes[0], (MountedVolume{"/", std::nullopt, false, std::nullopt}));
    EXPECT_EQ(volumes[1],
              (MountedVolume{"/media/u/Duvela", std::nullopt, true, "/media/u/Duvela"}));
    EXPECT_EQ(volumes[2],
              (MountedVolume{"/media/u/Parted", std::nullopt, true, "/media/u/Parted/duvela-2.0"}));
    EXPECT_EQ(volumes[3], (MountedVolume{"/mnt/detached", std::nullopt, true, std::nullopt}));
    EXPECT_EQ(volumes[4], (MountedVolume{"/srv", std::nullopt, true, "/srv"}));

    // The read-only system volume with a copy is no disk image; the image is the candidate, and
    // the partitioned image when the first one's copy does not count.
    std::vector<std::string> asked;
    // The callback turns down the first copy, which forces the search on to the next image.
    const auto found = InstallerVolumeCheck::candidate(InstallerVolumeCheck::volumes(reader),
                                                       InstallerVolumeCheck::mounts(reader),
                                                       "/opt/duvela", [&](const std::string& copy) {
                                                           asked.push_back(copy);
                                                           return copy != "/media/u/Duvela";
                                                       });
    // /srv holds a copy too but is never asked about, since it is no disk image.
    EXPECT_EQ(asked, (std::vector<std::string>{"/media/u/Duvela", "/media/u/Parted/duvela-2.0"}));
    EXPECT_EQ(found,
              InstallerVolumeCheck::Candidate("/media/u/Parted", "Parted", "/home/u/parted.img"));

    LinuxVolumeReader empty(root / "nothing");
    // Without a mount table the images are unknown, which is not the same as an empty list; the
    // volumes are simply empty.
    EXPECT_EQ(empty.diskImages(), std::nullopt);
    EXPECT_TRUE(empty.volumes().empty());
}

TEST(VolumeReader, ARealReadOnlyLoopMountIsFoundAsAnInstallerImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up a loop device needs root";
    testing::TemporaryDirectory temp;
    const auto content = temp.path() / "content";
    // The folder a release unpacks: the program and its build information.
    writeText(content / "duvela-2.0" / "duvela", "#!/bin/sh\n");
    writeText(content / "duvela-2.0" / "build-info.json", "{\"version\": \"2.0\"}");
    const auto image = temp.path() / "Duvela Installer.img";
    LinuxProcessRunner runner;
    ProcessOptions options;
    // Sixty seconds in nanoseconds. The same options serve the mount command below.
    options.timeoutNs = 60'000'000'000;
    // With -d, mke2fs fills the new file system from the folder, so the image can be made without
    // mounting it first.
    const auto made = runner.run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext2", "-d",
                                  content.string(), image.string(), "1M"},
                                 options);
    if (!made.exitedCleanly()) GTEST_SKIP() << "mke2fs could not make an image here";
    const auto mountPoint = temp.path() / "Duvela";
    fs::create_directories(mountPoint);

    // The mount and all reads of it happen inside the callback, as the mount is visible only in
    // the private namespace. The result comes back as text: empty for success, "skip: " and a
    // reason when the machine cannot do it.
    const auto run = testing::runWithPrivateMounts([&]() -> std::string {
        LinuxProcessRunner inside;
        const auto mounted = inside.run(
            {"/usr/bin/mount", "-o", "loop,ro", image.string(), mountPoint.string()}, options);
        if (!mounted.exitedCleanly()) return "skip: no loop device could be mounted here";
        // Built without a root, so it reads the real mount table and sysfs.
        LinuxVolumeReader reader;
        const auto mounts = InstallerVolumeCheck::mounts(reader);
        std::string asked;
        const auto found =
            InstallerVolumeCheck::candidate(InstallerVolumeCheck::volumes(reader), mounts,
                                            "/opt/duvela", [&](const std::string& copy) {
                                                // Keeps the path for the check below, while the
                                                // answer "true" accepts the first copy offered.
                                                asked = copy;
                                                return true;
                                            });
        std::string failure;
        const InstallerVolumeCheck::Candidate expected(mountPoint.string(), "Duvela",
                                                       image.string());
        // A chain, so the first thing that went wrong is the one reported. found is dereferenced
        // only after it has been compared with the expected candidate. The last link passes the
        // copy's own folder as the running program, which must then not be offered.
        if (asked != (mountPoint / "duvela-2.0").string())
            failure = "the copy looked at was " + asked;
        else if (found != expected)
            failure = found ? "found " + found->volumePath + " from " +
                                  found->imagePath.value_or("(no image)")
                            : "no candidate";
        else if (!InstallerVolumeCheck::isMounted(*found, mounts))
            failure = "not seen as mounted";
        else if (InstallerVolumeCheck::candidate(InstallerVolumeCheck::volumes(reader), mounts,
                                                 (mountPoint / "duvela-2.0").string(),
                                                 [](const std::string&) { return true; }))
            failure = "the running copy was offered";
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        // The table is read again here, because mounts still holds the state from before the
        // unmount. An earlier failure is kept and not overwritten.
        if (failure.empty() &&
            InstallerVolumeCheck::isMounted(expected, InstallerVolumeCheck::mounts(reader)))
            failure = "still mounted after unmounting";
        return failure;
    });
    // Asked first: without a namespace the callback's text says nothing about the reader.
    if (!run.available) GTEST_SKIP() << "no mount namespace here";
    // Six characters are cut off, the length of "skip: ", to leave just the reason.
    if (run.failure.starts_with("skip: ")) GTEST_SKIP() << run.failure.substr(6);
    EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace duvela::platform
