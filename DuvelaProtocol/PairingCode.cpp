/*
 * Turns a scanned URL into one of the two pairing forms by trying their parsers in turn, and
 * separately tells whether a URL names a later version than those parsers accept.
 */
#include "DuvelaProtocol/PairingCode.h"

#include <charconv>

#include "DuvelaProtocol/PairingURL.h"

namespace duvela {

namespace {

constexpr long long newestVersion = 2;

}  // namespace

std::optional<PairingCode> PairingCode::parse(std::string_view url) {
    if (auto ticket = PairingTicket::parse(url)) return PairingCode{std::move(*ticket)};
    if (auto info = PairingInfo::parse(url)) return PairingCode{std::move(*info)};
    return std::nullopt;
}

bool PairingCode::isNewerVersion(std::string_view url) {
    const auto items = pairing_url::read(url);
    if (!items) return false;
    const auto it = items->find("v");
    if (it == items->end()) return false;
    std::string_view text = it->second;
    // An optional sign: from_chars takes "-" but not "+".
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    // After a plus a minus is refused, so "+3" counts as 3 but "+-3" does not count.
    if (text.empty() || (plus && text.front() == '-')) return false;
    long long version = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
    // Trailing text ("3x") or a number too large for long long gives false.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    return version > newestVersion;
}

}  // namespace duvela
