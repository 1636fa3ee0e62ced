#include "DuvelaProtocol/DuvelaProtocolInfo.h"

#include <array>

namespace duvela {

namespace {

// Built once at compile time: a byte table is all a per-character test needs.
constexpr std::array<bool, 256> appVersionTable() {
    std::array<bool, 256> table{};
    for (char c : DuvelaProtocolInfo::appVersionCharacters)
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr auto kAppVersionTable = appVersionTable();

}  // namespace

std::optional<std::string> DuvelaProtocolInfo::cleanAppVersion(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Every allowed character is ASCII, so the bytes of a multi-byte UTF-8 character never match
    // and a whole non-ASCII character is dropped.
    std::string kept;
    for (char c : *text) {
        if (kept.size() == static_cast<std::size_t>(maxAppVersionLength)) break;
        if (kAppVersionTable[static_cast<unsigned char>(c)]) kept.push_back(c);
    }
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    const auto last = kept.find_last_not_of(' ');
    return kept.substr(first, last - first + 1);
}

}  // namespace duvela
