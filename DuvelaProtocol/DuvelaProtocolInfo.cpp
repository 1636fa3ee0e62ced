#include "DuvelaProtocol/DuvelaProtocolInfo.h"

#include <array>

#include "DuvelaProtocol/UnicodeText.h"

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
    // The test is per user-perceived character: an allowed letter that carries a combining mark
    // ("e" and U+0301) is an accented letter and goes whole, as a precomposed one does.
    const std::u32string scalars = unicode::scalars(*text);
    std::string kept;
    std::size_t start = 0;
    for (const std::size_t end : unicode::characterEnds(scalars)) {
        if (kept.size() == static_cast<std::size_t>(maxAppVersionLength)) break;
        const char32_t c = scalars[start];
        if (end - start == 1 && c < 0x80 && kAppVersionTable[c])
            kept.push_back(static_cast<char>(c));
        start = end;
    }
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    const auto last = kept.find_last_not_of(' ');
    return kept.substr(first, last - first + 1);
}

}  // namespace duvela
