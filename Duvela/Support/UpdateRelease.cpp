/*
 * Builds a signed archive from a program folder and writes the feed files that announce it. The
 * order in `makeRelease` is essential: the manifest is signed inside a staged copy before packing,
 * and the archive is signed and measured only once it is complete. The feed files come last, so a
 * failure in an earlier step leaves any existing ones untouched.
 */
#include "Duvela/Support/UpdateRelease.h"

#include <fstream>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela {

namespace fs = std::filesystem;

namespace {

// What a release holds is served as it is: readable by all whatever the maker's umask.
constexpr fs::perms servedFile{0644};

std::expected<void, std::string> writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk may show only here; the stream is tested
    // afterwards for that reason.
    out.close();
    if (!out) return std::unexpected("cannot write " + path.string());
    std::error_code error;
    fs::permissions(path, servedFile, error);
    if (error) return std::unexpected("cannot write " + path.string() + ": " + error.message());
    return {};
}

}  // namespace

std::expected<Release, std::string> makeRelease(const ReleaseRequest& request) {
    const auto version = CopyChecks::buildInfo(request.copy).version;
    if (!version)
        return std::unexpected("no version in " + request.copy.string() + "/build-info.json");
    // `rfind` from position 0 is a prefix test, and it is case-sensitive.
    if (request.archiveBaseURL.rfind("https://", 0) != 0)
        return std::unexpected(std::string("the archive address must be https"));
    std::error_code error;
    // True only when the folder was newly made, so an existing output folder keeps its own mode.
    if (fs::create_directories(request.output, error))
        fs::permissions(request.output, fs::perms(0755), error);
    if (error) return std::unexpected(error.message());

    // The copy is signed in a folder of its own, so the build folder is left as it was.
    const fs::path stage = request.output / (".stage-" + *version);
    // Clears what an interrupted run of the same version left, so no stale file gets signed and
    // packed. The copy then overwrites `error`.
    fs::remove_all(stage, error);
    fs::copy(request.copy, stage, fs::copy_options::recursive, error);
    if (error)
        return std::unexpected("cannot copy " + request.copy.string() + ": " + error.message());
    if (auto signed_ = platform::writeBundleManifest(stage, request.privateKeyPEM); !signed_) {
        // The cleanup reuses `error`, but the message returned comes from the signing.
        fs::remove_all(stage, error);
        return std::unexpected(signed_.error().description());
    }
    const std::string name = "duvela-" + *version + ".tar.gz";
    const fs::path archive = request.output / name;
    // A missing archive is no error here; one from an earlier run of this version is replaced.
    fs::remove(archive, error);
    // Tar packs "." from inside the stage, so the archive has no folder of its own at the top and
    // `prepareUpdate` can unpack straight into its `Duvela` folder.
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    // 600 seconds, in nanoseconds.
    options.timeoutNs = 600'000'000'000;
    // Every file as a program's files are, whatever the build folder's modes or the maker's umask:
    // readable by all, executable where it runs, written by its owner only.
    const auto packed = runner.run(
        {"/bin/tar", "--create", "--gzip", "--owner=0", "--group=0", "--numeric-owner",
         "--mode=u=rwX,go=rX", "--file", archive.string(), "--directory", stage.string(), "."},
        options);
    // The stage goes whether or not tar succeeded; the result is looked at afterwards.
    fs::remove_all(stage, error);
    if (!packed.exitedCleanly()) return std::unexpected(std::string("tar failed"));
    fs::permissions(archive, servedFile, error);
    if (error) return std::unexpected(error.message());

    // From here on the archive must not change by a byte, or its signature no longer matches.
    const auto signature = platform::signArchive(archive, request.privateKeyPEM);
    if (!signature) return std::unexpected(signature.error().description());
    Release release;
    release.archive = archive;
    auto& item = release.item;
    // This must be the text from the build information, since `prepareUpdate` compares the two as
    // strings.
    item.version = *version;
    item.displayVersion = *version;
    item.minimumSystem = request.minimumSystem;
    item.critical = request.critical;
    item.releaseNotes = request.releaseNotes;
    std::string base = request.archiveBaseURL;
    // A base ending in "/dl" and one ending in "/dl/" both lead to "/dl/duvela-1.10.tar.gz" for
    // version 1.10.
    if (!base.ends_with('/')) base += '/';
    item.url = base + name;
    // Measured on the finished file, because `prepareUpdate` refuses any other size.
    item.length = fs::file_size(archive, error);
    if (error) return std::unexpected(error.message());
    item.signature = *signature;
    // The same text goes into both files, so the item and the feed cannot differ.
    const std::string itemXML = platform::updateFeedItemXML(item);
    if (auto written = writeText(request.output / "item.xml", itemXML); !written)
        return std::unexpected(written.error());
    if (auto written = writeText(request.output / "feed.xml", platform::updateFeedXML({itemXML}));
        !written)
        return std::unexpected(written.error());
    return release;
}

}  // namespace duvela
