/*
 * Pins down the small record types behind the Mac checks and the choice of the mounted disk image
 * the user could be told about. The first tests cover equality, default states and path clean-up,
 * which the later ones build on. candidate() takes the volumes, the mounted images, the running
 * bundle's path and a predicate, and returns the first volume that passes every condition.
 * isMounted() then tells whether a candidate found earlier is still there. In both, an unknown
 * list of mounts gives the negative answer.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/FirewallState.h"
#include "DuvelaMacCore/Checks/InstallerVolumeCheck.h"
#include "DuvelaMacCore/Checks/ReportState.h"

namespace duvela {
namespace {

using namespace InstallerVolumeCheck;
constexpr auto none = std::nullopt;

// The fields are, in order, whether the firewall is on, whether it blocks all and whether it
// blocks the app. Blocking needs the first to be true and at least one of the others to be true.
// An undetermined field counts as not true, so {none, true, true} does not block.
TEST(CheckRecords, FirewallBlocksOnlyOnDeterminedFacts) {
    EXPECT_FALSE((FirewallState{none, true, true}.blocksIncoming()));
    EXPECT_TRUE((FirewallState{true, none, true}.blocksIncoming()));
    EXPECT_TRUE((FirewallState{true, true, false}.blocksIncoming()));
    EXPECT_FALSE((FirewallState{true, false, none}.blocksIncoming()));
    EXPECT_FALSE((FirewallState{false, true, true}.blocksIncoming()));
    EXPECT_EQ((FirewallState{true, none, false}), (FirewallState{true, none, false}));
    // An undetermined fact and a known false are different values, although both leave
    // blocksIncoming() false here.
    EXPECT_NE((FirewallState{true, none, false}), (FirewallState{true, false, false}));
}

TEST(CheckRecords, ReportStatesCompareTheirPayloads) {
    const ReportState ready{ReportState::Ready{"/r/a.zip", 10, false, ReportState::Shown::shown}};
    EXPECT_NE(ready, (ReportState{ReportState::Ready{"/r/a.zip", 10, true}}));
    EXPECT_EQ(ready,
              (ReportState{ReportState::Ready{"/r/a.zip", 10, false, ReportState::Shown::shown}}));
    EXPECT_NE((ReportState{ReportState::Failed{"a"}}), (ReportState{ReportState::Failed{"b"}}));
    // A default-constructed state equals the explicit Idle, and for ReportCopyState the explicit
    // None.
    EXPECT_EQ(ReportState{}, (ReportState{ReportState::Idle{}}));
    EXPECT_TRUE((ReportState{ReportState::Building{}}.isBuilding()));
    EXPECT_EQ(ReportCopyState{}, (ReportCopyState{ReportCopyState::None{}}));
    EXPECT_NE((ReportCopyState{ReportCopyState::Saved{"/a"}}),
              (ReportCopyState{ReportCopyState::Saved{"/b"}}));
}

TEST(CheckRecords, PathsAreStandardised) {
    // The clean-up works on the text: "/a/./b/../c" drops "." and lets ".." remove "b", giving
    // "/a/c". A trailing slash goes, except for the root, which has to stay "/".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Volumes/Duvela/", "/Volumes/Duvela"},
        {"/", "/"},
        {"/a/./b/../c", "/a/c"},
        {"/a//b", "/a/b"},
        {"/media/x y", "/media/x y"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(standardizedPath(path), expected) << path;
    EXPECT_EQ(Candidate("/media/Duvela/", "Duvela", none).volumePath, "/media/Duvela");
    EXPECT_EQ(Candidate("/", "root", none).volumePath, "/");
    // Unlike volumePath, the image path is kept exactly as given, trailing slash included.
    EXPECT_EQ(DiskImageMount("/media/d/", "/home/u/Duvela.img/").imagePath, "/home/u/Duvela.img/");
    // The copy is the folder a release unpacks: the volume's top unless it lies deeper.
    EXPECT_EQ(Volume("/media/d/", none, true, true).appPath(), "/media/d");
    EXPECT_EQ(Volume("/media/d", none, true, true, "/media/d/duvela-2.0").appPath(),
              "/media/d/duvela-2.0");
}

TEST(InstallerVolumeCheck, TheFirstMountedImageWithAnotherCopyOfTheApplication) {
    // The second mount has no known image file. It still counts as a disk image, so a candidate on
    // it has no image path.
    const std::vector<DiskImageMount> mounts{{"/media/u/Duvela", "/home/u/Duvela.img"},
                                             {"/media/u/Other", std::nullopt}};
    const auto always = [](const std::string&) { return true; };
    struct Case {
        const char* name;
        std::vector<Volume> volumes;
        std::string bundle;
        std::function<bool(const std::string&)> counts;
        std::optional<Candidate> expected;
    };
    // The trailing slash checks that volumes are matched with mounts by cleaned path. The last
    // argument puts the application one folder below the volume's top.
    const Volume image("/media/u/Duvela/", "Duvela Installer", true, true,
                       "/media/u/Duvela/duvela-2.0");
    // Each rejected row breaks one condition of the first. The bundle
    // "/media/u/Duvela/./duvela-2.0/" cleans to the application path on the image, so the running
    // copy is not offered to itself. "/usr" is read-only but absent from the mounts. A missing or
    // empty volume name is replaced by the last path component, "Other".
    const std::vector<Case> cases{
        {"running from elsewhere",
         {image},
         "/opt/duvela",
         always,
         Candidate("/media/u/Duvela", "Duvela Installer", "/home/u/Duvela.img")},
        {"running from that very volume", {image}, "/media/u/Duvela/./duvela-2.0/", always, none},
        {"not read-only",
         {Volume("/media/u/Duvela", none, false, true)},
         "/opt/duvela",
         always,
         none},
        {"no application on it",
         {Volume("/media/u/Duvela", none, true, false)},
         "/opt/duvela",
         always,
         none},
        {"read-only but no disk image",
         {Volume("/usr", none, true, true)},
         "/opt/duvela",
         always,
         none},
        {"named by its path when unnamed",
         {Volume("/media/u/Other", std::string(), true, true)},
         "/opt/duvela",
         always,
         Candidate("/media/u/Other", "Other", none)},
        {"a copy that does not count lets the next volume in",
         {image, Volume("/media/u/Other", none, true, true)},
         "/opt/duvela",
         [](const std::string& app) { return app == "/media/u/Other"; },
         Candidate("/media/u/Other", "Other", none)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(candidate(c.volumes, mounts, c.bundle, c.counts), c.expected) << c.name;
    // The same image is found in the first row above; with the mounts unknown, nothing shows that
    // it is a disk image.
    EXPECT_EQ(candidate({image}, std::nullopt, "/opt/duvela", always), std::nullopt);

    // The predicate comes after the mount check: "/usr" is dropped without a question, so the one
    // call is for the image, with its full application path.
    int asked = 0;
    candidate({Volume("/usr", none, true, true), image}, mounts, "/opt/duvela",
              [&](const std::string& app) {
                  ++asked;
                  EXPECT_EQ(app, "/media/u/Duvela/duvela-2.0");
                  return false;
              });
    EXPECT_EQ(asked, 1);
}

TEST(InstallerVolumeCheck, StillMountedNeedsTheSameImage) {
    const Candidate found("/media/u/Duvela", "Duvela", "/home/u/Duvela.img");
    const Candidate unknownImage("/media/u/Duvela", "Duvela", none);
    EXPECT_TRUE(
        isMounted(found, std::vector<DiskImageMount>{{"/media/u/Duvela/", "/home/u/Duvela.img"}}));
    EXPECT_FALSE(
        isMounted(found, std::vector<DiskImageMount>{{"/media/u/Duvela", "/tmp/other.img"}}));
    // A known image never matches a mount whose image is unknown, whereas two unknown ones on the
    // same volume do match.
    EXPECT_FALSE(isMounted(found, std::vector<DiskImageMount>{{"/media/u/Duvela", none}}));
    EXPECT_TRUE(isMounted(unknownImage, std::vector<DiskImageMount>{{"/media/u/Duvela", none}}));
    EXPECT_FALSE(isMounted(found, std::vector<DiskImageMount>{}));
    EXPECT_FALSE(isMounted(found, std::nullopt));
}

}  // namespace
}  // namespace duvela
