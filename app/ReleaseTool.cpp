// duvela-release: makes the signed release archive and its feed item from a built program.
//   duvela-release --program build/app/duvela --key maker.pem --url https://host/path --out dir
//                  [--notes URL] [--minimum-system VERSION] [--critical]
// The private key stays in its file on the maker's machine; the program built for release holds
// only the public half (DUVELA_BUNDLE_PUBLIC_KEY).
// The item's minimum system is a version of the C library (glibc): a program linked here needs at
// least the one it was built against, so without --minimum-system the item names this machine's.
// A copy of an older version runs an update only where its system's glibc is at least that.
#include <gnu/libc-version.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Support/UpdateRelease.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fputs(
        "usage: duvela-release --program PATH --key PEM --url HTTPS-FOLDER --out DIR "
        "[--notes URL] [--minimum-system GLIBC-VERSION] [--critical]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    fs::path program;
    duvela::ReleaseRequest request;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& flag = args[i];
        if (flag == "--critical") {
            request.critical = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage();
        const auto& value = args[++i];
        if (flag == "--program")
            program = value;
        else if (flag == "--key")
            request.privateKeyPEM = value;
        else if (flag == "--url")
            request.archiveBaseURL = value;
        else if (flag == "--out")
            request.output = value;
        else if (flag == "--notes")
            request.releaseNotes = value;
        else if (flag == "--minimum-system")
            request.minimumSystem = value;
        else
            return usage();
    }
    if (program.empty() || request.privateKeyPEM.empty() || request.archiveBaseURL.empty() ||
        request.output.empty())
        return usage();

    if (request.minimumSystem.empty()) request.minimumSystem = gnu_get_libc_version();
    // A copy holds every file the program uses at run time, nothing else of the build folder; a
    // build that lacks one makes no release.
    std::error_code error;
    const fs::path copy = request.output / ".copy";
    // A folder made for the release is uploaded as it is, like the files in it: readable by all
    // whatever the maker's umask.
    const bool madeHere = !fs::exists(request.output, error);
    fs::remove_all(copy, error);
    fs::create_directories(copy, error);
    if (madeHere && !error) fs::permissions(request.output, fs::perms(0755), error);
    for (const auto& name : duvela::CopyChecks::runtimeFiles(program.filename().string())) {
        if (error) break;
        fs::copy_file(program.parent_path() / name, copy / name, error);
        if (error)
            std::fprintf(stderr, "duvela-release: %s: ", (program.parent_path() / name).c_str());
    }
    if (error) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        fs::remove_all(copy, error);
        return 1;
    }
    request.copy = copy;
    const auto release = duvela::makeRelease(request);
    fs::remove_all(copy, error);
    if (!release) {
        std::fprintf(stderr, "duvela-release: %s\n", release.error().c_str());
        return 1;
    }
    std::printf("%s\n%s\n", release->archive.c_str(), (request.output / "item.xml").c_str());
    return 0;
}
