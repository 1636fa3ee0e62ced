#pragma once
// The two ways NAL units of H.264 and HEVC are laid out in bytes: a stream with start codes
// (Annex B, as encoders write and decoders read) and units each led by a 4-byte big-endian length
// (as samples carry them), with conversions both ways and the few facts the encoder reads from a
// unit's header. Pure functions over caller-owned bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DuvelaBase/Bytes.h"

namespace duvela::platform::NalUnits {

using Unit = std::span<const std::uint8_t>;

// The units of an Annex B stream, without their start codes and the zero bytes before them.
// Bytes before the first start code are ignored.
std::vector<Unit> splitAnnexB(std::span<const std::uint8_t> stream);
// The units of a length-prefixed buffer; nothing when a length runs past the end.
std::optional<std::vector<Unit>> splitLengthPrefixed(std::span<const std::uint8_t> buffer);

// Appends each unit with a 4-byte big-endian length in front.
void appendLengthPrefixed(Unit unit, Bytes& out);
Bytes annexBToLengthPrefixed(std::span<const std::uint8_t> stream);
// Nothing when the buffer is not a whole number of length-prefixed units.
std::optional<Bytes> lengthPrefixedToAnnexB(std::span<const std::uint8_t> buffer);

// The unit type from the header: 5 bits for H.264, 6 bits for HEVC; -1 for an empty unit.
int typeOf(Unit unit, bool hevc);
bool isParameterSet(Unit unit, bool hevc);
// A slice of an instantaneous decoder refresh picture.
bool isIDRSlice(Unit unit, bool hevc);
bool isSlice(Unit unit, bool hevc);
// Whether other pictures may refer to the picture of this slice.
bool isReferenceSlice(Unit unit, bool hevc);

// The unit's payload with the emulation-prevention bytes taken out.
Bytes rawPayload(Unit unit);

// The profile and level a sequence parameter set names, as "H264_High_4_1" or "HEVC_Main_5_1";
// nothing when the unit is not a sequence parameter set or is cut short.
std::optional<std::string> profileLevel(Unit sequenceParameterSet, bool hevc);

}  // namespace duvela::platform::NalUnits
