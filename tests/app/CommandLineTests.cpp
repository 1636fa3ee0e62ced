/*
 * Feeds argument lists to the command line reader and checks its verdict: run, show help or
 * refuse. A refusal must name the offending option and give a full sentence of reason, and both
 * are compared word for word, so rewording a message means changing the table too. Reading needs
 * no running application, since the arguments go in as plain strings and the result comes back as
 * a value. The usage text is checked separately, for the option names it mentions.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duvela {
namespace {

using Ask = CommandLine::Ask;

TEST(CommandLine, HelpEndsTheRunAndAnUnknownArgumentOrAMalformedValueIsRefused) {
    struct Case {
        std::vector<std::string> arguments;
        Ask ask;
        // Left empty in the run and help rows, so those rows also check that no refusal is
        // reported alongside the verdict.
        std::string refused = {};
        std::string reason = {};
    };
    // Limits differ by option: 0 is a valid time for --quit-after, yet 0 points is refused as a
    // screen height. The need for a scene can be judged only after the whole list is read, because
    // "--demo-seconds 5 --ui-demo menu" runs although the scene comes last. With two such options
    // and no scene, the reason names the one given first, here --demo-screen-height.
    const Case cases[] = {
        {{}, Ask::run},
        {{"--no-welcome", "--quit-after", "2.5"}, Ask::run},
        {{"--quit-after", "0"}, Ask::run},
        {{"--ui-demo", "menu", "--demo-seconds", "3", "--demo-screen-height", "700"}, Ask::run},
        {{"--demo", "welcome"}, Ask::run},
        // Qt's own, as a session manager or a person passes them; Qt judges their values.
        {{"-session", "1234abcd", "-platform", "xcb"}, Ask::run},
        {{"--platform=offscreen", "-style=fusion", "-reverse"}, Ask::run},
        {{"--help"}, Ask::help},
        {{"--no-welcome", "-h"}, Ask::help},
        {{"--bogus"}, Ask::refuse, "--bogus", "unknown option: --bogus"},
        {{"--no-welcome", "--quit-afterr", "2"},
         Ask::refuse,
         "--quit-afterr",
         "unknown option: --quit-afterr"},
        {{"-x"}, Ask::refuse, "-x", "unknown option: -x"},
        {{"stray"}, Ask::refuse, "stray", "unknown option: stray"},
        {{"--help=yes"}, Ask::refuse, "--help=yes", "unknown option: --help=yes"},
        // A value missing, or not one of the option's kind: a slip, said at once.
        {{"--quit-after"}, Ask::refuse, "--quit-after", "--quit-after needs a number of seconds"},
        {{"--quit-after", "abc"},
         Ask::refuse,
         "--quit-after",
         "--quit-after needs a number of seconds, not \"abc\""},
        {{"--quit-after", "-1"},
         Ask::refuse,
         "--quit-after",
         "--quit-after needs a number of seconds, not \"-1\""},
        {{"--quit-after", "inf", "--no-welcome"},
         Ask::refuse,
         "--quit-after",
         "--quit-after needs a number of seconds, not \"inf\""},
        {{"--demo"}, Ask::refuse, "--demo", "--demo needs a scene"},
        {{"--ui-demo", "--no-welcome"},
         Ask::refuse,
         "--ui-demo",
         "--ui-demo needs a scene, not \"--no-welcome\""},
        {{"--demo", ""}, Ask::refuse, "--demo", "--demo needs a scene, not \"\""},
        {{"--demo", "menu", "--demo-seconds"},
         Ask::refuse,
         "--demo-seconds",
         "--demo-seconds needs a number of seconds"},
        {{"--demo", "menu", "--demo-seconds", "2s"},
         Ask::refuse,
         "--demo-seconds",
         "--demo-seconds needs a number of seconds, not \"2s\""},
        {{"--demo", "menu", "--demo-screen-height", "0"},
         Ask::refuse,
         "--demo-screen-height",
         "--demo-screen-height needs a number of points, not \"0\""},
        // A demo's own option with the scene forgotten would start the whole program.
        {{"--demo-seconds", "5"},
         Ask::refuse,
         "--demo-seconds",
         "--demo-seconds needs --demo SCENE"},
        {{"--no-welcome", "--demo-screen-height", "700", "--demo-seconds", "5"},
         Ask::refuse,
         "--demo-screen-height",
         "--demo-screen-height needs --demo SCENE"},
        {{"--demo-seconds", "5", "--ui-demo", "menu"}, Ask::run},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        // Adds the joined arguments to a failure's output, which tells apart rows that share one
        // loop.
        SCOPED_TRACE(line);
        const auto read = CommandLine::read(c.arguments);
        EXPECT_EQ(read.ask, c.ask);
        EXPECT_EQ(read.refused, c.refused);
        EXPECT_EQ(read.reason, c.reason);
    }
    // Looks for the names as substrings, so the wording and layout of the usage text can change
    // freely.
    for (const auto* option : {"--no-welcome", "--quit-after", "--demo", "--help"})
        EXPECT_NE(CommandLine::usage().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace duvela
