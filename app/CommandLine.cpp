#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace duvela {

namespace {

struct Option {
    std::string_view name;
    bool takesValue;
};

// The program's own: what the usage lists.
constexpr std::array ownOptions = {
    Option{"--help", false},        Option{"-h", false},
    Option{"--no-welcome", false},  Option{"--quit-after", true},
    Option{"--ui-demo", true},      Option{"--demo", true},
    Option{"--demo-seconds", true}, Option{"--demo-screen-height", true},
};

// Qt's, as QGuiApplication, QApplication and the X11 platform read them; a session manager that
// restarts the program passes "-session".
constexpr std::array qtOptions = {
    Option{"platform", true},
    Option{"platformpluginpath", true},
    Option{"platformtheme", true},
    Option{"plugin", true},
    Option{"qwindowgeometry", true},
    Option{"qwindowicon", true},
    Option{"qwindowtitle", true},
    Option{"geometry", true},
    Option{"title", true},
    Option{"icon", true},
    Option{"session", true},
    Option{"display", true},
    Option{"name", true},
    Option{"style", true},
    Option{"stylesheet", true},
    Option{"qmljsdebugger", true},
    Option{"reverse", false},
    Option{"widgetcount", false},
    Option{"nograb", false},
    Option{"dograb", false},
    Option{"sync", false},
    Option{"testability", false},
};

// The Qt option `argument` spells, with whether its value is in it ("-style=fusion").
const Option* qtOption(std::string_view argument, bool& valueInside) {
    if (!argument.starts_with('-')) return nullptr;
    argument.remove_prefix(argument.starts_with("--") ? 2 : 1);
    const auto equals = argument.find('=');
    valueInside = equals != std::string_view::npos;
    const auto name = argument.substr(0, equals);
    const auto found = std::ranges::find(qtOptions, name, &Option::name);
    return found == qtOptions.end() ? nullptr : &*found;
}

}  // namespace

CommandLine CommandLine::read(std::span<const std::string> arguments) {
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool valueInside = false;
        bool takesValue = false;
        if (const auto own = std::ranges::find(ownOptions, argument, &Option::name);
            own != ownOptions.end()) {
            if (own->name == "--help" || own->name == "-h") {
                line.ask = Ask::help;
                return line;
            }
            takesValue = own->takesValue;
        } else if (const auto* qt = qtOption(argument, valueInside)) {
            takesValue = qt->takesValue && !valueInside;
        } else {
            line.ask = Ask::refuse;
            line.refused = argument;
            return line;
        }
        // The value is the next argument whatever it says: "--quit-after -1" is the option's to
        // judge. An option that ends the line has none.
        if (takesValue) ++i;
    }
    return line;
}

std::string CommandLine::usage() {
    return "usage: duvela [option...]\n"
           "\n"
           "Shares an extra display with a paired iPhone, from an icon in the tray.\n"
           "\n"
           "  --no-welcome               start without the first-run welcome window\n"
           "  --quit-after SECONDS       quit by itself after SECONDS\n"
           "  --demo SCENE               show one canned scene instead (also --ui-demo SCENE)\n"
           "  --demo-seconds SECONDS     how long a demo scene shows (20 by default)\n"
           "  --demo-screen-height POINTS  the screen height a demo scene is laid out for\n"
           "  -h, --help                 show this and end\n"
           "\n"
           "Qt's own options (-platform, -display, -session, ...) are taken as well.\n";
}

}  // namespace duvela
