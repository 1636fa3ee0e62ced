// The checks between a downloaded archive and the swap into the per-user install. An archive is
// unpacked only after its length and its signature verify under the key built into the running
// program; the unpacked copy must then verify as a whole (its signed manifest), say in its
// build information the version the feed promised, and be newer than the running copy. Nothing
// here touches the install: a refusal leaves it as it was. Plain functions over the file system,
// for the updater's work queue.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Bundle/BundleSignature.h"
#include "Platform/Update/UpdateFeed.h"
#include "Platform/Update/UpdateFetcher.h"

namespace duvela {

struct UpdateRefusal {
    enum class Kind {
        noSigner,   // this build has no key: nothing can be verified
        feed,       // the feed could not be read or is not one
        download,   // the transfer failed (no network, a server gone, a timeout)
        truncated,  // fewer bytes than the item's length
        oversized,  // more bytes than the item's length
        signature,  // the archive's signature does not verify under our key
        unpack,     // the archive did not unpack
        manifest,   // the unpacked copy does not verify
        notNewer,   // the copy is not newer than the running one, or not the promised version
        install,    // the swap into the install failed
        cancelled,
    };
    Kind kind = Kind::download;
    std::string detail;
    // The name the run log uses.
    std::string_view logName() const;
    // The reason in plain words, for the failed window.
    std::string description() const;
    // An error number for `UpdateDriverDelegate::downloadFailed`.
    int code() const { return static_cast<int>(kind) + 1; }
    friend bool operator==(const UpdateRefusal&, const UpdateRefusal&) = default;
};

UpdateRefusal refusalOf(const platform::FetchError& error);
UpdateRefusal refusalOf(const platform::UpdateFeedError& error);

// Verifies the archive against `item` and unpacks it into `stage` (which must not exist yet);
// answers the unpacked copy's folder.
std::expected<std::filesystem::path, UpdateRefusal> prepareUpdate(
    const std::filesystem::path& archive, const platform::UpdateFeedItem& item,
    const platform::BundleSignature& signature, std::string_view runningVersion,
    const std::filesystem::path& stage);

}  // namespace duvela
