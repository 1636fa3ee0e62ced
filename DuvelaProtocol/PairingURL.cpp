/*
 * Builds pairing URLs and reads them back under strict rules. Writing joins ordered items with
 * percent-encoded names and values. Reading runs in layers: read checks the URL's shape and yields
 * decoded items, then readFields picks the expected ones and passes each to its own checker,
 * giving up at the first failure. The address list is split once into private hosts and once into
 * other public IPv4 hosts, both from the same filtered pieces. No state is kept between calls.
 */
#include "DuvelaProtocol/PairingURL.h"

#include <algorithm>
#include <cctype>

#include "DuvelaProtocol/Base64.h"
#include "DuvelaProtocol/DisplayText.h"
#include "DuvelaProtocol/PairingTicket.h"
#include "DuvelaProtocol/UnicodeText.h"

namespace duvela::pairing_url {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F
    // can have.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// Expects a hex digit, so callers test with isHex first. Setting bit 0x20 lowers a letter: 'F'
// becomes 'f' and gives 15.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Characters a URL may hold as they are (RFC 3986 unreserved, reserved and "%").
bool isURLCharacter(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Written without escaping inside a query value: unreserved, plus "," and ":" which address
// lists are made of. Everything else, "+" included, is escaped so that any reader reads back
// exactly what was written.
bool keptInValue(unsigned char c) {
    return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
           std::string_view("-._~,:").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that the shift and mask below give table indexes from 0 to 15 for bytes
        // above 0x7F too. A space, 0x20, becomes "%20".
        const auto u = static_cast<unsigned char>(c);
        if (keptInValue(u)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0xF]);
        }
    }
    return out;
}

// Undoes percent-escapes (checked well-formed by the caller); a "+" stays a "+". Nothing when
// the bytes are not UTF-8 text.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            // "%2B" gives 2 * 16 + 11 = 43, the plus sign.
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // Checked on the whole result, because one character may be spread over several escapes.
    if (!unicode::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Gives one piece more than there are separators, so empty text yields a single empty piece. The
// pieces are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The address-list pieces both rules start from; nothing when more than eight remain.
std::optional<std::vector<std::string_view>> addressPieces(std::string_view list) {
    std::vector<std::string_view> pieces;
    for (auto piece : split(list, ',')) {
        // Empty and overlong pieces are dropped before the count is taken, so they do not use up
        // any of the eight places.
        if (piece.empty() || unicode::characterCount(piece) > maxAddressCharacters) continue;
        pieces.push_back(piece);
    }
    if (pieces.size() > maxAddresses) return std::nullopt;
    return pieces;
}

// The pointer refers into the map and is valid only while that map lives.
const std::string* find(const Items& items, std::string_view name) {
    const auto it = items.find(name);
    return it == items.end() ? nullptr : &it->second;
}

std::string joined(const std::vector<std::string>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += hosts[i];
    }
    return out;
}

}  // namespace

std::string write(std::span<const std::pair<std::string_view, std::string>> items) {
    std::string url = std::string(scheme) + "://" + std::string(host) + "?";
    bool first = true;
    for (const auto& [name, value] : items) {
        if (!first) url.push_back('&');
        first = false;
        url += percentEncode(name);
        url.push_back('=');
        url += percentEncode(value);
    }
    return url;
}

std::optional<Items> read(std::string_view url) {
    // Text a URL parser would refuse: characters outside the URL set or a broken escape.
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!isURLCharacter(url[i])) return std::nullopt;
        if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])))
            return std::nullopt;
    }
    const std::size_t colon = url.find(':');
    // The scheme must be non-empty and start with a letter.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    if (lower(url.substr(0, colon)) != scheme) return std::nullopt;

    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;  // no authority: no host
    rest.remove_prefix(2);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The missing case is handled apart because substr throws when its start lies past the end.
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view hostText = authority;
    // A port is cut off and ignored, but must be digits if present. A bracketed address is left
    // whole and then fails the host comparison.
    if (const auto portColon = authority.rfind(':');
        portColon != std::string_view::npos && !authority.starts_with('[')) {
        hostText = authority.substr(0, portColon);
        for (char c : authority.substr(portColon + 1))
            if (!isDigit(c)) return std::nullopt;
    }
    if (lower(hostText) != host) return std::nullopt;

    // A "?" after the "#" lies inside the fragment: such a URL has no query at all.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t question = rest.find('?');
    // No query is an empty map, not a refusal; readFields then refuses it for want of a version. A
    // path before the "?" is ignored.
    if (question == std::string_view::npos) return Items{};
    const std::string_view query = rest.substr(question + 1);
    // Only literal brackets are refused here: escapes are still encoded at this point, so "%5B"
    // passes.
    if (query.find_first_of("[]") != std::string_view::npos) return std::nullopt;

    Items items;
    for (auto item : split(query, '&')) {
        // Only the first "=" divides, so a value may itself contain "=", as padded Base64 does. An
        // item without "=" gets an empty value.
        const std::size_t equals = item.find('=');
        auto name = percentDecode(item.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::optional<std::string>(std::string())
                                                      : percentDecode(item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        // Names are compared after decoding, so "v" and "%76" collide. Empty items count as well:
        // one stray "&" adds an item with an empty name, a second makes a duplicate and refuses
        // the URL.
        if (!items.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
    }
    return items;
}

// A 32-byte key encodes to 44 characters, the last one "=", which leaves 43 here.
std::string keyText(std::span<const std::uint8_t> key) {
    std::string text = base64::encode(key);
    std::erase(text, '=');
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

// Maps the URL-safe letters back and restores the padding up to a multiple of four, so 43
// characters become 44 before decoding.
std::optional<Bytes> readKey(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    auto key = base64::decode(standard);
    // Well-formed Base64 of another length is refused, so a returned key has exactly 32 bytes.
    if (!key || key->size() != keyLength) return std::nullopt;
    return key;
}

// Checks the 8-4-4-4-12 shape in either case; version and variant digits are not examined.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::uint16_t> readPort(std::string_view text) {
    // One leading plus is accepted, and leading zeros are too: "+0080" reads as 80.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value small enough that a long digit string cannot
        // overflow it.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::array<int, 4>> readIPv4(std::string_view text) {
    const auto pieces = split(text, '.');
    if (pieces.size() != 4) return std::nullopt;
    std::array<int, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto piece = pieces[i];
        if (piece.empty() || piece.size() > 3) return std::nullopt;
        // Refuses forms such as "010", which some address parsers read as octal.
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        numbers[i] = value;
    }
    return numbers;
}

// A list with no private address gives an empty vector, which callers must tell apart from the
// refusal of an overlong list.
std::optional<std::vector<std::string>> privateHosts(std::string_view list) {
    const auto pieces = addressPieces(list);
    if (!pieces) return std::nullopt;
    std::vector<std::string> hosts;
    for (auto piece : *pieces)
        if (PairingTicket::isPrivateAddress(piece)) hosts.emplace_back(piece);
    return hosts;
}

// An overlong list gives an empty result here instead of a refusal.
std::vector<std::string> otherHosts(std::string_view list) {
    const auto pieces = addressPieces(list);
    std::vector<std::string> hosts;
    if (!pieces) return hosts;
    for (auto piece : *pieces) {
        if (PairingTicket::isPrivateAddress(piece)) continue;
        const auto numbers = readIPv4(piece);
        if (!numbers) continue;
        const int first = (*numbers)[0];
        // Leaves out "this network" (0), loopback (127), and multicast and reserved addresses (224
        // and up).
        if (first == 0 || first == 127 || first >= 224) continue;
        hosts.emplace_back(piece);
    }
    return hosts;
}

std::string writeFields(std::string_view version, std::string_view keyItem,
                        const std::string& macID, const std::string& name,
                        std::span<const std::uint8_t> key, const std::vector<std::string>& hosts,
                        std::uint16_t port) {
    // The array order is the order in the URL: v, id, n, the key item, a, p. The commas joining
    // the hosts stay unescaped.
    const std::array<std::pair<std::string_view, std::string>, 6> items{{
        {"v", std::string(version)},
        {"id", macID},
        {"n", name},
        {keyItem, keyText(key)},
        {"a", joined(hosts)},
        {"p", std::to_string(port)},
    }};
    return write(items);
}

std::optional<Fields> readFields(std::string_view url, std::string_view version,
                                 std::string_view keyItem) {
    const auto items = read(url);
    if (!items) return std::nullopt;
    const std::string* versionText = find(*items, "v");
    // An exact text match, so "02" or "+2" is not version "2".
    if (versionText == nullptr || *versionText != version) return std::nullopt;
    const std::string* id = find(*items, "id");
    if (id == nullptr || !isUUID(*id)) return std::nullopt;
    const std::string* keyValue = find(*items, keyItem);
    if (keyValue == nullptr) return std::nullopt;
    auto key = readKey(*keyValue);
    if (!key) return std::nullopt;
    const std::string* portText = find(*items, "p");
    if (portText == nullptr) return std::nullopt;
    const auto port = readPort(*portText);
    if (!port) return std::nullopt;
    const std::string* list = find(*items, "a");
    // A missing list is treated as empty, so a URL without addresses is accepted with no hosts.
    // The view points into items, which lives until the return.
    const std::string_view listText = list ? std::string_view(*list) : std::string_view();
    auto hosts = privateHosts(listText);
    if (!hosts) return std::nullopt;
    const std::string* nameText = find(*items, "n");

    Fields fields;
    // Upper case makes ids that differ only in letter case compare equal.
    fields.macID = upper(*id);
    // A missing name is replaced by the default and never refuses the URL.
    fields.name =
        DisplayText::clean(nameText ? *nameText : defaultName, maxNameCharacters, defaultName);
    fields.key = std::move(*key);
    fields.hosts = std::move(*hosts);
    fields.port = *port;
    // privateHosts has already accepted the list, so the count limit cannot empty this result. No
    // address lands in both lists.
    fields.otherHosts = otherHosts(listText);
    return fields;
}

}  // namespace duvela::pairing_url
