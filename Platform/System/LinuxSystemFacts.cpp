/*
 * Answers questions about the machine by reading small text files below `root_`, with `sysconf`
 * and `uname` where no file is used. The helpers turn a file into text, a trimmed first line or a
 * whole number, and give none when that fails, so a missing file becomes an unknown answer or a
 * skipped entry instead of an error. The queries keep no state between calls, so each one sees the
 * files as they are at that moment. Folder listings are sorted, which settles which entry wins
 * when the first match is returned.
 */
#include "Platform/System/LinuxSystemFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

// The file's text up to its first zero byte, or none when it cannot be read.
std::optional<std::string> readText(const fs::path& p) {
    // Read to the end of the stream instead of by file size, since files under /proc commonly
    // report size 0.
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    auto text = s.str();
    if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    return text;
}

std::string trimmed(std::string s) {
    // Takes an unsigned char because `isspace` is undefined for negative values, which bytes above
    // 0x7F can be as plain char.
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::optional<std::string> readLine(const fs::path& p) {
    auto text = readText(p);
    if (!text) return std::nullopt;
    // Without a newline `find` gives npos and the whole text is the line. An empty file gives an
    // empty text, not none.
    return trimmed(text->substr(0, text->find('\n')));
}

std::optional<std::int64_t> readInt(const fs::path& p) {
    auto line = readLine(p);
    if (!line || line->empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
    // The whole line must be the number: "42 C" gives none, as does a value too large for 64 bits.
    if (ec != std::errc{} || end != line->data() + line->size()) return std::nullopt;
    return value;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> result;
    std::error_code ec;
    // With the error code a folder that cannot be opened yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) result.push_back(e.path());
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

fs::path LinuxSystemFacts::path(std::string_view relative) const {
    // `relative` must not start with a slash: joining an absolute path would drop `root_` and read
    // the real system.
    return root_ / relative;
}

// The names are macOS sysctl keys, each answered from the nearest Linux file; other names give
// none.
std::optional<std::string> LinuxSystemFacts::sysctlString(std::string_view name) {
    if (name == "kern.osversion") return readLine(path("proc/sys/kernel/version"));
    if (name == "hw.model") return readLine(path("sys/devices/virtual/dmi/id/product_name"));
    if (name == "machdep.cpu.brand_string") {
        auto text = readText(path("proc/cpuinfo"));
        if (!text) return std::nullopt;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(':');
            // The key is trimmed because cpuinfo pads it before the colon. The first processor's
            // line answers for all of them.
            if (colon != std::string::npos && trimmed(line.substr(0, colon)) == "model name")
                return trimmed(line.substr(colon + 1));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> LinuxSystemFacts::distribution() {
    auto text = readText(path("etc/os-release"));
    // Consulted only when the file in etc cannot be read; the two are not merged.
    if (!text) text = readText(path("usr/lib/os-release"));
    if (!text) return std::nullopt;
    std::map<std::string, std::string> values;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
        std::string value = trimmed(line.substr(equals + 1));
        // Quotes go only as a matching pair, and the size test keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        values[trimmed(line.substr(0, equals))] = value;
    }
    const auto named = [&](const char* key) -> std::string {
        const auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    if (auto pretty = named("PRETTY_NAME"); !pretty.empty()) return pretty;
    std::string name = named("NAME");
    // NAME=Debian with VERSION="12 (bookworm)" gives "Debian 12 (bookworm)"; a version without a
    // name stands alone, with no leading space.
    if (const auto version = named("VERSION"); !version.empty())
        name += (name.empty() ? "" : " ") + version;
    if (name.empty()) return std::nullopt;
    return name;
}

std::string LinuxSystemFacts::osVersion() {
    std::string release;
    if (auto r = readLine(path("proc/sys/kernel/osrelease")))
        release = *r;
    else if (utsname u{}; uname(&u) == 0)
        release = u.release;
    std::int64_t parts[3] = {0, 0, 0};
    const char* p = release.data();
    const char* end = p + release.size();
    // Reads up to three dot-separated numbers and stops at the first other character:
    // "6.8.0-45-generic" gives 6.8.0, and "6.8-rc1" gives 6.8.0 too, as unread parts stay 0.
    for (int i = 0; i < 3 && p < end; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc{}) break;
        p = next;
        if (p < end && *p == '.')
            ++p;
        else
            break;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]);
}

std::uint64_t LinuxSystemFacts::physicalMemoryBytes() {
    auto pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    // `sysconf` gives -1 for an unknown value, so 0 here means unknown. The cast comes first so
    // that the product is computed in 64 bits.
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size : 0;
}

std::int64_t LinuxSystemFacts::activeProcessorCount() {
    // Lifts a failed query's -1 to 1, so callers can divide by the count.
    return std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1);
}

std::optional<std::vector<PowerSourceDescription>> LinuxSystemFacts::powerSources() {
    const auto dir = path("sys/class/power_supply");
    std::error_code ec;
    // No power_supply folder gives none, while a folder without a system battery gives an empty
    // list.
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::vector<PowerSourceDescription> sources;
    for (const auto& supply : entries(dir)) {
        auto type = readLine(supply / "type");
        // A supply whose type cannot be read compares unequal and is skipped as well.
        if (type != "Battery") continue;
        // Batteries of mice and headsets report the scope "Device".
        if (readLine(supply / "scope") == "Device") continue;
        PowerSourceDescription d;
        d.type = "InternalBattery";
        if (auto status = readLine(supply / "status"))
            d.powerSourceState = *status == "Discharging" ? "Battery Power" : "AC Power";
        // `capacity` is already a percentage, hence the maximum of 100. Otherwise the energy pair
        // is passed on unscaled, so only the ratio of current to maximum has the same meaning in
        // both cases.
        if (auto capacity = readInt(supply / "capacity")) {
            d.currentCapacity = *capacity;
            d.maxCapacity = 100;
        } else if (auto now = readInt(supply / "energy_now"),
                   full = readInt(supply / "energy_full");
                   now && full) {
            d.currentCapacity = *now;
            d.maxCapacity = *full;
        }
        // sysfs reports microamperes and microvolts: 1500000 becomes 1500 mA.
        if (auto current = readInt(supply / "current_now")) d.currentMA = *current / 1000;
        if (auto voltage = readInt(supply / "voltage_now")) d.voltageMV = *voltage / 1000;
        sources.push_back(std::move(d));
    }
    return sources;
}

std::optional<std::string> LinuxSystemFacts::powerSourceType() {
    bool sawSupply = false, onMains = false, discharging = false;
    for (const auto& supply : entries(path("sys/class/power_supply"))) {
        auto type = readLine(supply / "type");
        if (!type) continue;
        sawSupply = true;
        if ((*type == "Mains" || *type == "USB") && readInt(supply / "online") == 1) onMains = true;
        if (*type == "Battery" && readLine(supply / "status") == "Discharging") discharging = true;
    }
    if (!sawSupply) return std::nullopt;
    // Mains is tested first, so a battery that drains while the charger is online still reports
    // "AC Power". Supplies that show neither state give none.
    if (onMains) return "AC Power";
    if (discharging) return "Battery Power";
    return std::nullopt;
}

bool LinuxSystemFacts::lowPowerMode() {
    // A missing file compares unequal, so machines without a platform profile report false.
    return readLine(path("sys/firmware/acpi/platform_profile")) == "low-power";
}

// Gives the worst level over all zones: -1 when no temperature could be read, 0 when no trip point
// is reached, then 1 passive, 2 hot and 3 critical. A zone at 95000 with passive at 90000 and
// critical at 105000 gives 1.
std::int64_t LinuxSystemFacts::thermalState() {
    std::int64_t state = -1;
    for (const auto& zone : entries(path("sys/class/thermal"))) {
        // The same folder also holds the cooling devices, which have no temperature of their own.
        if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
        auto temp = readInt(zone / "temp");
        if (!temp) continue;
        state = std::max<std::int64_t>(state, 0);
        for (int i = 0; i < 32; ++i) {
            auto type = readLine(zone / ("trip_point_" + std::to_string(i) + "_type"));
            auto limit = readInt(zone / ("trip_point_" + std::to_string(i) + "_temp"));
            // Trip points are numbered from 0 without gaps, so the first missing one ends the
            // zone; 32 is only an upper bound.
            if (!type || !limit) break;
            // A limit of zero or less is ignored; otherwise any ordinary temperature would count
            // as past it.
            if (*limit <= 0 || *temp < *limit) continue;
            if (*type == "critical")
                state = std::max<std::int64_t>(state, 3);
            else if (*type == "hot")
                state = std::max<std::int64_t>(state, 2);
            else if (*type == "passive")
                state = std::max<std::int64_t>(state, 1);
        }
    }
    return state;
}

std::optional<bool> LinuxSystemFacts::lidClosed() {
    for (const auto& lid : entries(path("proc/acpi/button/lid"))) {
        auto text = readText(lid / "state");
        if (!text) continue;
        if (text->find("closed") != std::string::npos) return true;
        // A state with neither word moves on to the next lid, and none is returned if no lid gives
        // an answer.
        if (text->find("open") != std::string::npos) return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> LinuxSystemFacts::gpuUtilizationPercent() {
    for (const auto& card : entries(path("sys/class/drm"))) {
        auto name = card.filename().string();
        // Connectors such as card0-HDMI-A-1 sit beside the cards, and the hyphen tells them apart.
        // The first card with a readable load answers, even if a later one is busier.
        if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
        if (auto busy = readInt(card / "device/gpu_busy_percent")) return *busy;
    }
    return std::nullopt;
}

}  // namespace duvela::platform
