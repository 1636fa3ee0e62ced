/*
 * Decides whether a downloaded archive may become the next installed copy, and puts each way of
 * failing into one refusal type. `prepareUpdate` runs its checks as a chain that ends at the first
 * failure: key, size, archive signature, unpacking, manifest, version. The order matters, because
 * each later step works on data that the earlier ones have accepted. The `refusalOf` overloads
 * bring transfer and feed errors into the same type, so one log name and one text serve a failure
 * from any stage.
 */
#include "Duvela/Support/UpdateInstall.h"

#include "Duvela/Lifecycle/CopyChecks.h"
#include "Duvela/Support/UpdateFrontEnd.h"
#include "Platform/Process/ProcessRunner.h"

namespace duvela {

namespace fs = std::filesystem;

namespace {

// Wraps the refusal in `std::unexpected`, so a check in `prepareUpdate` can return it directly
// whatever the success type is.
std::unexpected<UpdateRefusal> refuse(UpdateRefusal::Kind kind, std::string detail = {}) {
    return std::unexpected(UpdateRefusal{kind, std::move(detail)});
}

// Unpacking a large program takes seconds; a tar that hangs longer is stuck.
constexpr std::uint64_t unpackTimeoutNs = 300'000'000'000;

}  // namespace

// The names are fixed log words, separate from the Japanese text of `description`, so rewording
// one leaves the other alone.
std::string_view UpdateRefusal::logName() const {
    switch (kind) {
        case Kind::noSigner:
            return "no_signer";
        case Kind::feed:
            return "feed";
        case Kind::download:
            return "download";
        case Kind::truncated:
            return "truncated";
        case Kind::oversized:
            return "oversized";
        case Kind::signature:
            return "signature";
        case Kind::unpack:
            return "unpack";
        case Kind::manifest:
            return "manifest";
        case Kind::notNewer:
            return "not_newer";
        case Kind::install:
            return "install";
        case Kind::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "unknown";
}

// Apart from `install`, the texts leave `detail` out; a size or a library's message stays
// available in the refusal itself.
std::string UpdateRefusal::description() const {
    switch (kind) {
        case Kind::noSigner:
            return "この Duvela には署名の鍵がないため、アップデートを確かめられません。";
        case Kind::feed:
            return "アップデートの情報を読めませんでした。しばらくしてから、もう一度確かめてくださ"
                   "い。";
        case Kind::download:
            return "ダウンロードできませんでした。ネットワークを確かめて、もう一度試してください。";
        case Kind::truncated:
            return "ダウンロードが途中で切れました。もう一度試してください。";
        case Kind::oversized:
            return "ダウンロードの大きさが、知らされた大きさと違います。入れずに止めました。";
        case Kind::signature:
            return "ダウンロードしたものの署名が正しくありません。入れずに止めました。";
        case Kind::unpack:
            return "ダウンロードしたものを開けませんでした。";
        case Kind::manifest:
            return "ダウンロードした Duvela の中身が署名と合いません。入れずに止めました。";
        case Kind::notNewer:
            return "ダウンロードした Duvela "
                   "は、いまのバージョンより新しくありません。入れずに止めました。";
        case Kind::install:
            // `detail` stands inside the brackets, so whoever builds an `install` refusal should
            // fill it; an empty one shows empty brackets.
            return "新しいバージョンを入れられませんでした（" + detail +
                   "）。いまの Duvela はそのままです。";
        case Kind::cancelled:
            return "ダウンロードを止めました。";
    }
    return {};
}

UpdateRefusal refusalOf(const platform::FetchError& error) {
    using K = platform::FetchError::Kind;
    switch (error.kind) {
        // A transfer stopped for its size gets the same kind as a finished file that
        // `prepareUpdate` finds too long.
        case K::tooLarge:
            return {UpdateRefusal::Kind::oversized, error.description()};
        case K::cancelled:
            return {UpdateRefusal::Kind::cancelled, {}};
        // Kinds without a case of their own, including ones added later, count as a failed
        // download.
        default:
            return {UpdateRefusal::Kind::download, error.description()};
    }
}

UpdateRefusal refusalOf(const platform::UpdateFeedError& error) {
    return {UpdateRefusal::Kind::feed, error.description()};
}

// Nothing here removes `stage` after a refusal, so clearing it is left to the caller.
std::expected<fs::path, UpdateRefusal> prepareUpdate(const fs::path& archive,
                                                     const platform::UpdateFeedItem& item,
                                                     const platform::BundleSignature& signature,
                                                     std::string_view runningVersion,
                                                     const fs::path& stage) {
    if (!signature.hasSigner()) return refuse(UpdateRefusal::Kind::noSigner);
    std::error_code error;
    const auto size = fs::file_size(archive, error);
    if (error) return refuse(UpdateRefusal::Kind::download, error.message());
    // The size must match exactly. With an announced length of 1000, a file of 990 bytes is
    // truncated and one of 1010 is oversized; the detail carries the size found.
    if (size < item.length) return refuse(UpdateRefusal::Kind::truncated, std::to_string(size));
    if (size > item.length) return refuse(UpdateRefusal::Kind::oversized, std::to_string(size));
    if (auto verified = signature.verifyArchive(archive, item.length, item.signature); !verified)
        return refuse(UpdateRefusal::Kind::signature, verified.error().description());

    // Only a signed archive reaches tar; even so it keeps no owner and no set-id bits, and the
    // copy check below refuses any link or special file that it held.
    const fs::path copy = stage / "Duvela";
    // `create_directories` returns false without an error when the folder already exists, so a
    // leftover `Duvela` folder is refused too and files of two unpackings never mix. It must exist
    // before tar runs, as `--directory` does not create it.
    if (!fs::create_directories(copy, error) || error)
        return refuse(UpdateRefusal::Kind::unpack, error.message());
    platform::LinuxProcessRunner runner;
    platform::ProcessOptions options;
    options.timeoutNs = unpackTimeoutNs;
    const auto unpacked =
        runner.run({"/bin/tar", "--extract", "--gzip", "--no-same-owner", "--no-same-permissions",
                    "--file", archive.string(), "--directory", copy.string()},
                   options);
    if (!unpacked.exitedCleanly()) return refuse(UpdateRefusal::Kind::unpack, "tar");
    // The manifest is checked before the version is read, so `build-info.json` is consulted only
    // in a copy that verified.
    if (auto verified = signature.verify(copy); !verified)
        return refuse(UpdateRefusal::Kind::manifest, verified.error().description());
    const auto version = CopyChecks::buildInfo(copy).version;
    // The comparison with the feed is by text, the one with the running version by numbers.
    // Running 1.9 with 1.10 promised, a copy saying 1.10 passes; a copy saying 1.10.0 is refused,
    // although `compareVersions` holds the two equal. A copy without a version is refused with "-"
    // as its detail.
    if (!version || *version != item.version || !isNewerVersion(*version, runningVersion))
        return refuse(UpdateRefusal::Kind::notNewer, version.value_or("-"));
    return copy;
}

}  // namespace duvela
