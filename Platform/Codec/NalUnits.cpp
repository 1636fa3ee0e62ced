/*
 * Cuts H.264 and HEVC bytes into units, rewrites them from one framing to the other, and reads
 * facts from unit headers. Both splitters return views into the caller's bytes, so those bytes
 * must outlive the units; the two converters run a splitter and copy each unit into a new buffer.
 * The header checks build on typeOf, and profileLevel strips the emulation-prevention bytes
 * through rawPayload first, so that its fixed offsets hold.
 */
#include "Platform/Codec/NalUnits.h"

#include <fmt/format.h>

namespace duvela::platform::NalUnits {

namespace {

// Position of the next start code (00 00 01) at or after `from`, or the size when there is none.
std::size_t findStartCode(std::span<const std::uint8_t> s, std::size_t from) {
    // Written as i + 2 < size because size - 2 would wrap around for a span shorter than two
    // bytes.
    for (std::size_t i = from; i + 2 < s.size(); ++i) {
        // A byte above 1 cannot belong to a start code at i, i + 1 or i + 2, so together with the
        // loop's ++i the scan moves three bytes on.
        if (s[i + 2] > 1) {
            i += 2;  // no start code can end at i + 1 or i + 2
            continue;
        }
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return s.size();
}

}  // namespace

std::vector<Unit> splitAnnexB(std::span<const std::uint8_t> stream) {
    std::vector<Unit> units;
    std::size_t code = findStartCode(stream, 0);
    while (code < stream.size()) {
        const std::size_t begin = code + 3;
        const std::size_t next = findStartCode(stream, begin);
        std::size_t end = next;
        // Zero bytes in front of the next start code (a 4-byte code, trailing zeros) are not
        // part of this unit.
        while (end > begin && stream[end - 1] == 0) --end;
        // For 00 00 01 67 42 00 00 00 01 68, the next code is found at 6, the zero at 5 is
        // trimmed, and the first unit is 67 42. Two start codes in a row leave nothing between
        // them and add no unit.
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        code = next;
    }
    return units;
}

std::optional<std::vector<Unit>> splitLengthPrefixed(std::span<const std::uint8_t> buffer) {
    std::vector<Unit> units;
    std::size_t at = 0;
    while (at < buffer.size()) {
        // at never passes the size, so the subtraction cannot wrap. One to three leftover bytes
        // fail the whole buffer, while an empty buffer gives an empty list.
        if (buffer.size() - at < 4) return std::nullopt;
        const std::size_t length = (std::size_t{buffer[at]} << 24) |
                                   (std::size_t{buffer[at + 1]} << 16) |
                                   (std::size_t{buffer[at + 2]} << 8) | buffer[at + 3];
        at += 4;
        // Compared with what is left, since at + length could overflow where size_t has 32 bits. A
        // length of 0 passes and yields an empty unit.
        if (length > buffer.size() - at) return std::nullopt;
        units.push_back(buffer.subspan(at, length));
        at += length;
    }
    return units;
}

void appendLengthPrefixed(Unit unit, Bytes& out) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), unit.begin(), unit.end());
}

Bytes annexBToLengthPrefixed(std::span<const std::uint8_t> stream) {
    Bytes out;
    // A 3-byte start code turns into a 4-byte length, so the output can outgrow the input by a
    // byte per unit; the slack covers sixteen of those without reallocating.
    out.reserve(stream.size() + 16);
    for (auto unit : splitAnnexB(stream)) appendLengthPrefixed(unit, out);
    return out;
}

std::optional<Bytes> lengthPrefixedToAnnexB(std::span<const std::uint8_t> buffer) {
    auto units = splitLengthPrefixed(buffer);
    if (!units) return std::nullopt;
    Bytes out;
    // Each 4-byte length is replaced by a 4-byte start code, so the output has exactly the size of
    // the input.
    out.reserve(buffer.size());
    for (auto unit : *units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

int typeOf(Unit unit, bool hevc) {
    if (unit.empty()) return -1;
    // HEVC keeps the type above the lowest bit, so 0x42 gives 33; H.264 keeps it in the low five
    // bits, so 0x67 gives 7.
    return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool isParameterSet(Unit unit, bool hevc) {
    const int type = typeOf(unit, hevc);
    // HEVC 32 to 34 are the video, sequence and picture parameter sets; H.264 7 and 8 are the
    // sequence and picture ones.
    return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

bool isSlice(Unit unit, bool hevc) {
    const int type = typeOf(unit, hevc);
    // The lower bound of 0 keeps the -1 of an empty unit from counting as an HEVC slice.
    return hevc ? (type >= 0 && type <= 31) : (type >= 1 && type <= 5);
}

bool isIDRSlice(Unit unit, bool hevc) {
    const int type = typeOf(unit, hevc);
    // HEVC has two IDR types, with and without leading pictures; a clean random access picture
    // (21) is not counted.
    return hevc ? (type == 19 || type == 20) : type == 5;
}

bool isReferenceSlice(Unit unit, bool hevc) {
    // Also rules out an empty unit, which the read of unit[0] below relies on.
    if (!isSlice(unit, hevc)) return false;
    if (!hevc) return (unit[0] & 0x60) != 0;  // nal_ref_idc
    // Sub-layer non-reference pictures are the even types below 16.
    const int type = typeOf(unit, hevc);
    // Type 0 is therefore not a reference and type 1 is; from 16 up, even types count as
    // references too.
    return !(type < 16 && type % 2 == 0);
}

Bytes rawPayload(Unit unit) {
    Bytes out;
    out.reserve(unit.size());
    int zeros = 0;
    for (auto byte : unit) {
        // 00 00 03 01 becomes 00 00 01. The count restarts after a dropped 3, so 00 00 03 00 00 03
        // loses both.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

std::optional<std::string> profileLevel(Unit sps, bool hevc) {
    if (hevc) {
        if (typeOf(sps, true) != 33) return std::nullopt;
        const Bytes raw = rawPayload(sps);
        // Two header bytes, one of ids, then the profile, 10 bytes of flags and the level.
        if (raw.size() < 15) return std::nullopt;
        // The mask removes the profile space and tier bits that share this byte.
        const int profile = raw[3] & 0x1F;
        const int level = raw[14];
        const char* name = profile == 1   ? "Main"
                           : profile == 2 ? "Main10"
                           : profile == 3 ? "MainStillPicture"
                           : profile == 4 ? "RExt"
                                          : nullptr;
        const std::string profileName = name ? name : fmt::format("Profile{}", profile);
        // HEVC stores thirty times the level: 153 gives 153 / 30 = 5 and 3 / 3 = 1, so "5_1".
        return fmt::format("HEVC_{}_{}_{}", profileName, level / 30, (level % 30) / 3);
    }
    if (typeOf(sps, false) != 7) return std::nullopt;
    const Bytes raw = rawPayload(sps);
    if (raw.size() < 4) return std::nullopt;
    const int profile = raw[1];
    // This is constraint_set1_flag, which tells Constrained Baseline from Baseline; it is used for
    // profile 66 alone.
    const bool constrained = (raw[2] & 0x40) != 0;
    const int level = raw[3];
    const char* name = profile == 66    ? (constrained ? "ConstrainedBaseline" : "Baseline")
                       : profile == 77  ? "Main"
                       : profile == 88  ? "Extended"
                       : profile == 100 ? "High"
                       : profile == 110 ? "High10"
                       : profile == 122 ? "High422"
                       : profile == 244 ? "High444"
                                        : nullptr;
    const std::string profileName = name ? name : fmt::format("Profile{}", profile);
    // H.264 stores ten times the level, so 41 gives "4_1".
    return fmt::format("H264_{}_{}_{}", profileName, level / 10, level % 10);
}

}  // namespace duvela::platform::NalUnits
