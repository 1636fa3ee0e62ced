// How tall the menu panel and the welcome window may grow on a screen of a given height, in
// points. The screen height is none when no screen is known; `unbounded` is the demo
// screenshots' switch.
#pragma once

#include <optional>

namespace duvela {

namespace MenuHeightPolicy {
inline constexpr double screenMargin = 40;
inline constexpr double minimumHeight = 400;
inline constexpr double unboundedHeight = 4000;
inline constexpr double noScreenHeight = 860;

double maxHeight(bool unbounded, std::optional<double> screenHeight);
// None until the content has been measured (above 0).
std::optional<double> frameHeight(double contentHeight, double maxHeight);
bool scrolls(double contentHeight, double maxHeight);
}  // namespace MenuHeightPolicy

namespace WelcomeHeightPolicy {
inline constexpr double topAllowance = 76;
inline constexpr double minimumHeight = 240;
inline constexpr double roomyScreenHeight = 900;
inline constexpr double noScreenBase = 784;

// The tallest the welcome window's scrolling part may be, `reserved` being its lower part.
double height(bool unbounded, std::optional<double> screenHeight, double reserved);
// On false the welcome window uses its compact layout.
bool isRoomy(bool unbounded, std::optional<double> screenHeight);
}  // namespace WelcomeHeightPolicy

}  // namespace duvela
