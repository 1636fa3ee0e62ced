// What the welcome window shows, decided from the model alone: its state, the step decorations,
// the illustration, the blocks that appear on conditions and the bottom buttons, and how tall the
// scrolling upper part may grow on the screen at hand.
#pragma once

#include <optional>
#include <string>

#include "Duvela/Model/MacAppModel.h"

namespace duvela::windows {

enum class WelcomeState { notAsked, asked, ready, connected };

// The screen the height rules read: a demo's stand-in height, else the visible height of the
// window's screen (the main screen when the window has none); none without any screen.
struct WelcomeScreen {
    bool demo = false;
    std::optional<double> demoScreenHeight;
    std::optional<double> screenHeight;

    // A demo without a stand-in height is laid out for pictures: no cap.
    bool unbounded() const { return demo && !demoScreenHeight; }
    std::optional<double> height() const {
        return demoScreenHeight ? demoScreenHeight : screenHeight;
    }
    friend bool operator==(const WelcomeScreen&, const WelcomeScreen&) = default;
};

struct WelcomeModel {
    enum class Bottom { close, allowCapture, openSettings, registerPhone };

    WelcomeState state = WelcomeState::notAsked;
    bool streaming = false;
    bool permission = false;
    bool connectionBlocked = false;
    bool loginSuggestion = false;
    bool showsMisplacedBanner = false;
    bool showsHero = false;
    bool showsRelaunchBlock = false;
    bool relaunching = false;
    // Step 1's explanation shows until permission; its label after.
    bool stepOneDetail = true;
    bool stepOneDone = false;
    std::string stepThreeTitle;
    bool stepThreeDone = false;
    Bottom bottom = Bottom::allowCapture;
    bool showsLater = true;
    // What the borrowed banners read.
    FirewallState firewall;
    bool localNetworkDenied = false;
    bool movingToApplications = false;
    bool moveToApplicationsFailed = false;

    friend bool operator==(const WelcomeModel&, const WelcomeModel&) = default;

    static WelcomeModel of(const MacAppModel& model, const WelcomeScreen& screen);
    static std::string bottomTitle(Bottom bottom);
};

// The firewall counts only with determined facts and only while phones are accepted.
bool welcomeFirewallBlocks(const ModelState& state);

// The illustration shows only when nothing more pressing needs the room and the screen is tall.
bool welcomeShowsHero(const ModelState& state, bool loginSuggestion, const WelcomeScreen& screen);

// The height of the scrolling upper part: none (no limit) before the first measurement, else the
// measured height capped by the screen less the bottom part.
std::optional<double> welcomeUpperHeight(double measuredUpper, double measuredBottom,
                                         const WelcomeScreen& screen);

}  // namespace duvela::windows
