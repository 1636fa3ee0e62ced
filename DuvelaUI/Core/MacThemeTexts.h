// The texts of the display options and of the phone's side, the glow of the Mac-and-phone
// picture for each engine phase, and the short text of a millisecond figure. Pure functions; the
// phrase-marked texts are shown through the phrase layout by their callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "DuvelaMacCore/Engine/EnginePhase.h"
#include "DuvelaProtocol/DisplayGeometryMessage.h"
#include "DuvelaProtocol/StreamQuality.h"

namespace duvela {

// Where the phone's display sits beside the computer's screens.
enum class PhoneSide { left, right, above, below };

std::string phoneSideLabel(PhoneSide side);
std::string phoneSideDragHint(PhoneSide side);
std::string phoneSideCurrentSideText(PhoneSide side);

enum class PlacementChoice { automatic, left, right };

inline constexpr PlacementChoice allPlacementChoices[] = {
    PlacementChoice::automatic, PlacementChoice::left, PlacementChoice::right};

// "auto", "left", "right"; only these exact strings name a choice.
std::string_view rawValue(PlacementChoice choice);
std::optional<PlacementChoice> placementChoiceFromRawValue(std::string_view raw);
std::string placementChoiceTitle(PlacementChoice choice);
// How to reach the phone with the pointer when it sits on the right (true) or the left.
std::string placementChoiceHint(bool isRight);

std::string textSizeTitle(TextSizePreference size);
std::string textSizeDetail(TextSizePreference size);

std::string streamQualityTitle(StreamQuality quality);
std::string streamQualityRateText(StreamQuality quality);
std::string streamQualityDetail(StreamQuality quality);

enum class PairHeroGlow { off, dim, growing, on };

PairHeroGlow glowForPhase(PhaseKind phase);

// "-" for a value that is not finite, "1 ms 未満" below 1, else the value rounded (halves away
// from zero) and capped at 60000, as "12 ms".
std::string millisecondsText(double milliseconds);

}  // namespace duvela
