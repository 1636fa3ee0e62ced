/*
 * Turns the choices and states of the display options into the words shown for them, and an engine
 * phase into a glow. Most functions are a switch that returns from each case; the return after it
 * is reached only by a value outside the enum and gives an empty text or a neutral value. Nothing
 * is stored, so calls may come in any order. A "|" inside a text marks a possible line break and
 * is not meant to be seen.
 */
#include "DuvelaUI/Core/MacThemeTexts.h"

#include <cmath>

#include "DuvelaUI/Core/Localized.h"

namespace duvela {

std::string phoneSideLabel(PhoneSide side) {
    switch (side) {
        case PhoneSide::left:
            return localized({"置く側 左"});
        case PhoneSide::right:
            return localized({"置く側 右"});
        case PhoneSide::above:
            return localized({"置く側 上"});
        case PhoneSide::below:
            return localized({"置く側 下"});
    }
    return {};
}

// The edge named in the sentence must agree with the side: `above` speaks of 上端, the top edge.
std::string phoneSideDragHint(PhoneSide side) {
    switch (side) {
        case PhoneSide::left:
            return localized(
                {"ウインドウを、|この画面の|左端の|先へ|ドラッグすると、|iPhone に|移ります。"});
        case PhoneSide::right:
            return localized(
                {"ウインドウを、|この画面の|右端の|先へ|ドラッグすると、|iPhone に|移ります。"});
        case PhoneSide::above:
            return localized(
                {"ウインドウを、|この画面の|上端の|先へ|ドラッグすると、|iPhone に|移ります。"});
        case PhoneSide::below:
            return localized(
                {"ウインドウを、|この画面の|下端の|先へ|ドラッグすると、|iPhone に|移ります。"});
    }
    return {};
}

std::string phoneSideCurrentSideText(PhoneSide side) {
    switch (side) {
        case PhoneSide::left:
            return localized({"今は|左に|あります。"});
        case PhoneSide::right:
            return localized({"今は|右に|あります。"});
        case PhoneSide::above:
            return localized({"今は|上に|あります。"});
        case PhoneSide::below:
            return localized({"今は|下に|あります。"});
    }
    return {};
}

// `placementChoiceFromRawValue` compares against these strings, so changing one also changes which
// input it accepts.
std::string_view rawValue(PlacementChoice choice) {
    switch (choice) {
        case PlacementChoice::automatic:
            return "auto";
        case PlacementChoice::left:
            return "left";
        case PlacementChoice::right:
            return "right";
    }
    return "auto";
}

// Reverses `rawValue` by trying it on each listed choice, so the two directions cannot disagree. A
// new choice must also join `allPlacementChoices`, or its string gives nullopt, as "Left" and an
// empty string do.
std::optional<PlacementChoice> placementChoiceFromRawValue(std::string_view raw) {
    for (PlacementChoice choice : allPlacementChoices)
        if (rawValue(choice) == raw) return choice;
    return std::nullopt;
}

std::string placementChoiceTitle(PlacementChoice choice) {
    switch (choice) {
        case PlacementChoice::automatic:
            return localized({"おまかせ"});
        case PlacementChoice::left:
            return localized({"左"});
        case PlacementChoice::right:
            return localized({"右"});
    }
    return {};
}

// Takes a side rather than a `PlacementChoice`, since `automatic` has no edge to name: the caller
// settles it on left or right first.
std::string placementChoiceHint(bool isRight) {
    return isRight ? localized({"いちばん右の|画面の|右端の|先へ|ポインタを|動かすと、|iPhone "
                                "の|画面に|移ります。"})
                   : localized({"いちばん左の|画面の|左端の|先へ|ポインタを|動かすと、|iPhone "
                                "の|画面に|移ります。"});
}

// The key is the text itself, so 標準 here and in `streamQualityTitle` is one and the same table
// entry.
std::string textSizeTitle(TextSizePreference size) {
    switch (size) {
        case TextSizePreference::large:
            return localized({"大きく"});
        case TextSizePreference::standard:
            return localized({"標準"});
        case TextSizePreference::spacious:
            return localized({"広く"});
        case TextSizePreference::native:
            return localized({"等倍"});
    }
    return {};
}

std::string textSizeDetail(TextSizePreference size) {
    switch (size) {
        case TextSizePreference::large:
            return localized({"文字が大きく見えます。|表示できる量は|少なめです。"});
        case TextSizePreference::standard:
            return localized({"文字の大きさと、|表示できる量の|中間です。"});
        case TextSizePreference::spacious:
            return localized({"たくさん表示できます。|文字は|小さめです。"});
        case TextSizePreference::native:
            return localized(
                {"iPhone の画素と|1 対 1 で|映します。|いちばん|くっきり|しますが、|"
                 "文字は|いちばん|小さくなります。"});
    }
    return {};
}

std::string streamQualityTitle(StreamQuality quality) {
    switch (quality) {
        case StreamQuality::saver:
            return localized({"省データ"});
        case StreamQuality::standard:
            return localized({"標準"});
        case StreamQuality::high:
            return localized({"高画質"});
    }
    return {};
}

// The rates are wording only and are not read from any setting, so they must be kept in step by
// hand with the rates really used.
std::string streamQualityRateText(StreamQuality quality) {
    switch (quality) {
        case StreamQuality::saver:
            return localized({"約 8 Mbps"});
        case StreamQuality::standard:
            return localized({"約 20 Mbps"});
        case StreamQuality::high:
            return localized({"約 35 Mbps"});
    }
    return {};
}

std::string streamQualityDetail(StreamQuality quality) {
    switch (quality) {
        case StreamQuality::saver:
            return localized({"送る映像のデータを|少なくして、|通信量を|抑えます。"});
        case StreamQuality::standard:
            return localized({"ふだんの設定です。"});
        case StreamQuality::high:
            return localized({"送る映像のデータを|多くします。|通信量が|増えます。"});
    }
    return {};
}

// Four glows cover six phases: the picture cannot tell lingering from listening, or a failure from
// a stop, so a caller that needs the difference must look at the phase.
PairHeroGlow glowForPhase(PhaseKind phase) {
    switch (phase) {
        case PhaseKind::preparing:
            return PairHeroGlow::growing;
        case PhaseKind::streaming:
            return PairHeroGlow::on;
        case PhaseKind::lingering:
        case PhaseKind::listening:
            return PairHeroGlow::dim;
        case PhaseKind::failed:
        case PhaseKind::stopped:
            return PairHeroGlow::off;
    }
    return PairHeroGlow::off;
}

std::string millisecondsText(double milliseconds) {
    // Must come first: NaN fails the comparison below, and llround has no defined result for NaN
    // or infinity.
    if (!std::isfinite(milliseconds)) return "-";
    // Tested before rounding, so 0.7 gives this text and not "1 ms"; negative values end here too.
    if (milliseconds < 1) return localized({"1 ms 未満"});
    // The cap goes on before rounding, which keeps the argument within long long: 1.5 gives "2
    // ms", 75000 gives "60000 ms".
    const long long rounded = std::llround(std::min(milliseconds, 60000.0));
    return std::to_string(rounded) + " ms";
}

}  // namespace duvela
