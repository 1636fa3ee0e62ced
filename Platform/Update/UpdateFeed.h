// The update feed: an RSS document with one item per release, which the updater reads to learn of
// new versions. Each item names its version (the dotted release number the running copy compares
// with its own), the version to show, the oldest system it runs on (the oldest C library, glibc,
// as a dotted version), whether it is critical, its release notes, and its archive: an https
// address, the exact length in bytes and the Ed25519 signature of the archive's digest (see
// `BundleSignature::verifyArchive`).
//
//   <rss version="2.0" xmlns:duvela="https://duvela.app/xml/update-feed">
//     <channel><title>Duvela</title>
//       <item>
//         <title>Duvela 1.5</title>
//         <duvela:version>1.5</duvela:version>
//         <duvela:displayVersion>1.5</duvela:displayVersion>
//         <duvela:minimumSystem>2.36</duvela:minimumSystem>
//         <duvela:critical/>
//         <duvela:releaseNotes>https://…/release-notes/#v1.5</duvela:releaseNotes>
//         <enclosure url="https://…/duvela-1.5.tar.gz" length="123" type="application/gzip"
//                    duvela:signature="base64…"/>
//       </item>
//     </channel>
//   </rss>
//
// The parser is expat with no external entities and a bound on the document's size; an item that
// lacks a required value, or holds a malformed one, makes the whole feed refused: a feed is made
// by the release command, so a broken one is a broken server, not a release to skip.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace duvela::platform {

struct UpdateFeedItem {
    std::string version;
    std::string displayVersion;
    std::string minimumSystem;  // empty: any
    bool critical = false;
    std::string releaseNotes;  // empty: none
    std::string url;
    std::uint64_t length = 0;
    std::string signature;  // base64
    friend bool operator==(const UpdateFeedItem&, const UpdateFeedItem&) = default;
};

struct UpdateFeedError {
    enum class Kind { tooLarge, notXML, notFeed, badItem };
    Kind kind = Kind::notXML;
    std::string detail;
    std::string description() const;
    friend bool operator==(const UpdateFeedError&, const UpdateFeedError&) = default;
};

inline constexpr std::string_view updateFeedNamespace = "https://duvela.app/xml/update-feed";
// A feed larger than this is not one of ours.
inline constexpr std::size_t maxUpdateFeedBytes = 1 << 20;

std::expected<std::vector<UpdateFeedItem>, UpdateFeedError> parseUpdateFeed(std::string_view xml);

// The feed item's XML, as the release command writes it (text escaped).
std::string updateFeedItemXML(const UpdateFeedItem& item);
// A whole feed holding the given items' XML.
std::string updateFeedXML(const std::vector<std::string>& itemsXML);

}  // namespace duvela::platform
