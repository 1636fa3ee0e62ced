#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Firewall/FirewallFacts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

constexpr auto none = std::nullopt;

TEST(FirewallFacts, AnswersInTheCheckPhrasesOrNotAtAll) {
    struct Case {
        std::string question;
        FirewallFacts facts;
        std::optional<std::string> answer;
        FirewallQuery query = {};
    };
    const std::vector<Case> cases{
        {"--getglobalstate", {none, true, true}, none},
        {"--getglobalstate", {false, none, none}, "Firewall is disabled. (State = 0)"},
        {"--getglobalstate", {true, none, none}, "Firewall is enabled. (State = 1)"},
        {"--getglobalstate",
         {true, true, none},
         "Firewall is blocking all incoming connections. (State = 2)"},
        {"--getblockall", {true, none, none}, none},
        {"--getblockall", {true, false, none}, "Block all state set to disabled."},
        {"--getblockall", {true, true, none}, "Block all state set to enabled."},
        {"--getappblocked", {true, none, none}, none},
        {"--getappblocked", {true, none, true}, "TCP and UDP port 47123 is permitted"},
        {"--getappblocked", {true, none, false}, "TCP and UDP port 47123 is blocked"},
        {"--getappblocked",
         {true, none, false},
         "Incoming TCP to port 46189 and UDP to port 45979 is blocked",
         {46189, 45979, none}},
        {"--other", {true, true, true}, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewallAnswer(c.question, c.facts, c.query), c.answer) << c.question;
}

TEST(FirewallFacts, UfwSwitchFromItsConfiguration) {
    const std::vector<std::pair<std::string, std::optional<bool>>> cases{
        {"# comment\nENABLED=yes\nLOGLEVEL=low\n", true},
        {"ENABLED=no\n", false},
        {"  ENABLED = \"yes\"\r\n", true},
        {"ENABLED='NO'", false},
        {"#ENABLED=yes\n", none},
        {"ENABLED=maybe\n", none},
        {"ENABLED=yes\nENABLED=no\n", false},
        {"", none},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ufwEnabled(text), expected) << text;
}

// ufw keeps its rules where only root reads them: on, and the port not determined. Neither
// firewalld nor ufw: no firewall of its own, which is not "could not be read".
TEST(FirewallFacts, WithoutFirewalldUfwTellsOnlyWhetherItIsOn) {
    testing::TemporaryDirectory temp;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(),
             1);
    EXPECT_EQ(readFirewallFacts(temp.path(), {}), (FirewallFacts{false, none, none}));
    std::filesystem::create_directories(temp.path() / "etc/ufw");
    std::ofstream(temp.path() / "etc/ufw/ufw.conf") << "ENABLED=yes\n";
    EXPECT_EQ(readFirewallFacts(temp.path(), {}), (FirewallFacts{true, none, none}));
}

}  // namespace
}  // namespace duvela::platform
