/*
 * Splits typed text into host and port. The text is normalized first and trimmed second, because
 * NFKC also turns the ideographic space into a plain one that trimming can remove. With a default
 * port, a bracketed or colon-free text is taken as a host alone; anything else must end in a port
 * of its own. All views point into the normalized string, so the host is copied into the result.
 */
#include "DuvelaProtocol/ManualAddress.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace duvela::ManualAddress {

namespace {

// NFKC turns full-width digits, dots, colons and brackets into their ASCII forms.
std::optional<std::string> normalizeNFKC(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    const auto source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString normalized = nfkc->normalize(source, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool isBracketed(std::string_view s) {
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

// Decimal digits with an optional leading "+"; leading zeros are fine, 0 and > 65535 are not.
std::optional<std::uint16_t> readPort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps `value` small enough that the next multiplication cannot
        // overflow, however long the input is.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> parse(std::string_view text, std::optional<std::uint16_t> defaultPort) {
    const auto normalized = normalizeNFKC(text);
    if (!normalized) return std::nullopt;
    const std::string_view s = trimSpacesAndTabs(*normalized);

    // Empty text skips this block and is refused below for lack of a colon.
    if (defaultPort && !s.empty()) {
        if (isBracketed(s)) {
            const auto host = s.substr(1, s.size() - 2);
            if (host.empty()) return std::nullopt;
            return Endpoint{std::string(host), *defaultPort};
        }
        if (s.find(':') == std::string_view::npos) return Endpoint{std::string(s), *defaultPort};
    }

    // The last colon separates the port, so "[fe80::1]:6000" splits into "[fe80::1]" and 6000.
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = readPort(s.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = s.substr(0, colon);
    if (isBracketed(host)) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // A bare IPv6 address is ambiguous: "fe80::1" would split into host "fe80:" and port 1, so
        // a host containing colons needs brackets.
        return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return Endpoint{std::string(host), *port};
}

}  // namespace duvela::ManualAddress
