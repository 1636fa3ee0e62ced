// The URL text of the pairing codes: writing the "duvela://pair?..." form from ordered query
// items and reading it back into a map of items, with the address and key rules the ticket and
// the direct form share. Internal to the pairing-code types; pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::pairing_url {

inline constexpr std::string_view scheme = "duvela";
inline constexpr std::string_view host = "pair";
inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t maxAddressCharacters = 64;
inline constexpr std::size_t maxAddresses = 8;
inline constexpr int maxNameCharacters = 64;
inline constexpr std::string_view defaultName = "Mac";

using Items = std::map<std::string, std::string, std::less<>>;

// "duvela://pair?" and the items in order, each value percent-encoded.
std::string write(std::span<const std::pair<std::string_view, std::string>> items);

// The query items of a pairing URL (scheme and host checked without regard to case), or nothing
// when the text is no such URL or names an item twice.
std::optional<Items> read(std::string_view url);

// URL-safe Base64 without padding, and its reader (which also takes standard Base64).
std::string keyText(std::span<const std::uint8_t> key);
std::optional<Bytes> readKey(std::string_view text);

bool isUUID(std::string_view text);
std::string upper(std::string_view text);
std::optional<std::uint16_t> readPort(std::string_view text);
std::optional<std::array<int, 4>> readIPv4(std::string_view text);

// Nothing when the list has too many entries.
std::optional<std::vector<std::string>> privateHosts(std::string_view list);
std::vector<std::string> otherHosts(std::string_view list);

// What both pairing forms carry; they differ in the version and in the name of the key item.
struct Fields {
    std::string macID;
    std::string name;
    Bytes key;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    // Further public IPv4 addresses of the "a" item.
    std::vector<std::string> otherHosts;
};

// The URL of one form. Values are written as they are; readers do the checking.
std::string writeFields(std::string_view version, std::string_view keyItem,
                        const std::string& macID, const std::string& name,
                        std::span<const std::uint8_t> key, const std::vector<std::string>& hosts,
                        std::uint16_t port);

// The checked fields of a URL of `version` whose key stands in `keyItem`, or nothing when the
// URL is refused (no reason is given).
std::optional<Fields> readFields(std::string_view url, std::string_view version,
                                 std::string_view keyItem);

}  // namespace duvela::pairing_url
