#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Duvela/Demo/DemoMode.h"

namespace duvela {

namespace {

struct Option {
    std::string_view name;
    bool takesValue;
};

// What an option of the program's own takes after it.
enum class Value {
    none,
    seconds,  // a number not below 0
    points,   // a number above 0
    scene,    // a name
};

struct OwnOption {
    std::string_view name;
    Value value;
};

// The program's own: what the usage lists.
constexpr std::array ownOptions = {
    OwnOption{"--help", Value::none},
    OwnOption{"-h", Value::none},
    OwnOption{"--no-welcome", Value::none},
    OwnOption{"--quit-after", Value::seconds},
    OwnOption{"--ui-demo", Value::scene},
    OwnOption{"--demo", Value::scene},
    OwnOption{"--demo-seconds", Value::seconds},
    OwnOption{"--demo-screen-height", Value::points},
};

// Why `text` is no value of that kind; empty when it is one.
std::string_view valueFault(Value kind, std::string_view text) {
    switch (kind) {
        case Value::none:
            return {};
        case Value::seconds: {
            const auto number = DemoMode::number(text);
            return number && *number >= 0 ? std::string_view{} : "a number of seconds";
        }
        case Value::points: {
            const auto number = DemoMode::number(text);
            return number && *number > 0 ? std::string_view{} : "a number of points";
        }
        case Value::scene:
            // An option in its place is the scene forgotten.
            return !text.empty() && !text.starts_with('-') ? std::string_view{} : "a scene";
    }
    return {};
}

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
    const auto refuse = [&line](const std::string& argument, std::string reason) {
        line.ask = Ask::refuse;
        line.refused = argument;
        line.reason = std::move(reason);
        return line;
    };
    // An option of a demo run's, on a line that names no scene: the scene forgotten, which would
    // start the whole program instead of the demo.
    std::string demoOnly;
    bool demo = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool valueInside = false;
        if (const auto own = std::ranges::find(ownOptions, argument, &OwnOption::name);
            own != ownOptions.end()) {
            if (own->name == "--help" || own->name == "-h") {
                line.ask = Ask::help;
                return line;
            }
            if (own->value == Value::none) continue;
            const bool hasValue = i + 1 < arguments.size();
            const auto fault = valueFault(own->value, hasValue ? arguments[i + 1] : "");
            if (!fault.empty()) {
                if (!hasValue) return refuse(argument, argument + " needs " + std::string(fault));
                return refuse(argument, argument + " needs " + std::string(fault) + ", not \"" +
                                            arguments[i + 1] + "\"");
            }
            if (own->name == "--demo" || own->name == "--ui-demo") demo = true;
            if (own->name.starts_with("--demo-") && demoOnly.empty()) demoOnly = argument;
            ++i;
        } else if (const auto* qt = qtOption(argument, valueInside)) {
            // Qt judges its own values; an option that ends the line has none.
            if (qt->takesValue && !valueInside) ++i;
        } else {
            return refuse(argument, "unknown option: " + argument);
        }
    }
    if (!demoOnly.empty() && !demo) return refuse(demoOnly, demoOnly + " needs --demo SCENE");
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
