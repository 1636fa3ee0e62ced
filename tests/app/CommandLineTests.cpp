#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duvela {
namespace {

using Ask = CommandLine::Ask;

TEST(CommandLine, HelpEndsTheRunAndAnUnknownArgumentIsRefused) {
    struct Case {
        std::vector<std::string> arguments;
        Ask ask;
        std::string refused = {};
    };
    const Case cases[] = {
        {{}, Ask::run},
        {{"--no-welcome", "--quit-after", "2.5"}, Ask::run},
        {{"--ui-demo", "menu", "--demo-seconds", "3", "--demo-screen-height", "700"}, Ask::run},
        {{"--demo", "welcome"}, Ask::run},
        // A value is the option's to judge, and an option that ends the line has none.
        {{"--quit-after", "-1"}, Ask::run},
        {{"--quit-after"}, Ask::run},
        // Qt's own, as a session manager or a person passes them.
        {{"-session", "1234abcd", "-platform", "xcb"}, Ask::run},
        {{"--platform=offscreen", "-style=fusion", "-reverse"}, Ask::run},
        {{"--help"}, Ask::help},
        {{"--no-welcome", "-h"}, Ask::help},
        {{"--bogus"}, Ask::refuse, "--bogus"},
        {{"--no-welcome", "--quit-afterr", "2"}, Ask::refuse, "--quit-afterr"},
        {{"-x"}, Ask::refuse, "-x"},
        {{"stray"}, Ask::refuse, "stray"},
        {{"--help=yes"}, Ask::refuse, "--help=yes"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        SCOPED_TRACE(line);
        const auto read = CommandLine::read(c.arguments);
        EXPECT_EQ(read.ask, c.ask);
        EXPECT_EQ(read.refused, c.refused);
    }
    for (const auto* option : {"--no-welcome", "--quit-after", "--demo", "--help"})
        EXPECT_NE(CommandLine::usage().find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace duvela
