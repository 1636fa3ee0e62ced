/*
 * Finds out the state of the firewall by running a command-line tool and reading its text answers.
 * The global state is asked first: without a usable number the whole result stays empty, and a
 * number below 1 means off and ends the questions. Otherwise the block-all setting and the
 * application's own state are asked in separate runs, and a failed run does not stop the other.
 * The parsers look for fixed wording and return nothing when they do not find it, so an empty
 * field means unknown, not false.
 */
#include "DuvelaMacCore/Checks/FirewallCheck.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "DuvelaProtocol/UnicodeText.h"

namespace duvela::FirewallCheck {

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
    // The regular-file test matters because access also accepts a directory that may be searched.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Broader than the ASCII digits, so that a foreign numeral does not just end the run: "1²" after
// the marker gives nothing instead of 1.
bool isNumeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// The number after "State = ": the longest run of numeric characters read as a signed 64-bit
// decimal integer; nothing for no run, other numerals or an overflow.
std::optional<std::int64_t> globalStateNumber(std::string_view text) {
    constexpr std::string_view marker = "State = ";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string run;
    for (char32_t c : unicode::scalars(text.substr(at + marker.size()))) {
        if (!isNumeric(c)) break;
        if (c > 0x7F) return std::nullopt;  // a numeral Int64 parsing would not take
        run.push_back(static_cast<char>(c));
    }
    if (run.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (error != std::errc() || end != run.data() + run.size()) return std::nullopt;
    return value;
}

std::string lowercased(std::string_view text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A cut at the byte cap may split the last character; drop that partial sequence only.
void trimPartialCharacter(std::string& text) {
    // Walks back at most four bytes, the longest UTF-8 sequence, to the last lead byte. An é cut
    // after its first byte, C3, is dropped; a whole one is valid and stays.
    std::size_t start = text.size();
    for (int i = 0; i < 4 && start > 0; ++i) {
        const auto byte = static_cast<unsigned char>(text[start - 1]);
        --start;
        if ((byte & 0xC0) != 0x80) break;  // found the lead byte (or an ASCII byte)
    }
    if (!unicode::isValidUTF8(std::string_view(text).substr(start))) text.resize(start);
}

}  // namespace

std::filesystem::path defaultToolPath() {
    std::error_code error;
    // The tool is expected beside the running program; the fixed folder serves only when the link
    // cannot be read.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::path("/usr/libexec/duvela") / toolName;
    return self.parent_path() / toolName;
}

std::optional<std::string> runTool(const std::vector<std::string>& arguments, const Tool& tool) {
    platform::LinuxProcessRunner systemRunner;
    platform::ProcessRunner& runner = tool.runner ? *tool.runner : systemRunner;
    std::vector<std::string> argv{tool.path.string()};
    if (const auto& target = tool.target) {
        argv.insert(argv.end(), {"--tcp-port", std::to_string(target->tcpPort), "--udp-port",
                                 std::to_string(target->udpPort)});
        if (target->interface) argv.insert(argv.end(), {"--interface", *target->interface});
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    options.timeoutNs = tool.timeoutNs;
    options.maxOutputBytes = tool.maxOutputBytes;
    auto result = runner.run(argv, options);
    // The exit code is not looked at: output counts even from a run that failed or was ended by a
    // signal. Other outcomes give nothing.
    if (result.status != platform::ProcessResult::Status::exited &&
        result.status != platform::ProcessResult::Status::signalled)
        return std::nullopt;
    // Only a capped output is trimmed. Broken bytes elsewhere make the whole answer unusable
    // below.
    if (result.outputTruncated) trimPartialCharacter(result.output);
    if (result.output.empty() || !unicode::isValidUTF8(result.output)) return std::nullopt;
    return std::move(result.output);
}

FirewallState current(const std::string& appPath) {
    return current(appPath, Tool{defaultToolPath()});
}

FirewallState current(const std::string& appPath, const Tool& tool) {
    const FirewallState unknown{std::nullopt, std::nullopt, std::nullopt};
    if (!isExecutableFile(tool.path)) return unknown;
    const auto global = runTool({"--getglobalstate"}, tool);
    if (!global) return unknown;
    const auto state = globalStateNumber(*global);
    if (!state) return unknown;
    if (*state < 1) return FirewallState{false, std::nullopt, std::nullopt};

    FirewallState result{true, std::nullopt, std::nullopt};
    if (const auto blockAll = runTool({"--getblockall"}, tool))
        result.blockAll = parseBlockAll(*blockAll);
    // When the direct question gives no answer, the global state can still settle it: 2 means
    // true, while 1 leaves the field empty.
    if (!result.blockAll) result.blockAll = blockAllFromGlobalState(*global);
    if (const auto app = runTool({"--getappblocked", appPath}, tool)) {
        result.appBlocked = parseAppBlocked(*app);
        result.zone = parseZone(*app);
    }
    return result;
}

std::optional<bool> parseGlobalState(std::string_view text) {
    const auto state = globalStateNumber(text);
    if (!state) return std::nullopt;
    return *state >= 1;
}

std::optional<bool> blockAllFromGlobalState(std::string_view text) {
    if (globalStateNumber(text) == 2) return true;
    return std::nullopt;
}

// The phrases are tried in order and the first match decides, so a text with both "blocking all"
// and the disabled phrase gives true.
std::optional<bool> parseBlockAll(std::string_view text) {
    const std::string lower = lowercased(text);
    if (contains(lower, "blocking all")) return true;
    if (contains(lower, "set to block all")) return true;
    if (contains(lower, "block all state set to disabled")) return false;
    if (contains(lower, "block all state set to enabled")) return true;
    return std::nullopt;
}

std::optional<bool> parseAppBlocked(std::string_view text) {
    const std::string lower = lowercased(text);
    if (contains(lower, "is blocked")) return true;
    if (contains(lower, "is permitted")) return false;
    return std::nullopt;
}

std::optional<std::string> parseZone(std::string_view text) {
    constexpr std::string_view marker = "Zone: ";
    // The marker must open the line and is case-sensitive; a line with nothing after it is passed
    // over. "Zone: home" gives "home".
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(marker) && line.size() > marker.size())
            return std::string(line.substr(marker.size()));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace duvela::FirewallCheck
