// Making a release: a folder holding a copy of the application becomes a signed archive and the
// feed item that announces it. The copy's manifest is written and signed with the maker's private
// key (a PEM file given to the release command, never kept in the sources), the copy is packed
// with tar and gzip, and the archive's digest and length are signed for the item.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "Platform/Update/UpdateFeed.h"

namespace duvela {

struct ReleaseRequest {
    std::filesystem::path copy;  // the program and its build-info.json
    std::filesystem::path privateKeyPEM;
    std::string archiveBaseURL;  // https address of the folder the archive is served from
    std::filesystem::path output;
    std::string releaseNotes;
    std::string minimumSystem;
    bool critical = false;
};

struct Release {
    std::filesystem::path archive;
    platform::UpdateFeedItem item;
};

// The archive lands in `output` as duvela-<version>.tar.gz, with item.xml (the feed item) and
// feed.xml (a feed of that one item) beside it.
std::expected<Release, std::string> makeRelease(const ReleaseRequest& request);

}  // namespace duvela
