/*
 * Checks how the state of the host's firewall is read and put into words. The first test turns
 * given facts into the phrases of the answers, the second reads ufw's switch from its
 * configuration text, and the third builds a small file tree in a temporary directory and reads
 * the facts from there. Throughout, an unset value means not determined, which is kept apart from
 * a plain no.
 */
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
        // Left out, the query asks about port 47123 for both TCP and UDP, and the answer names the
        // port once; two different ports are named separately.
        FirewallQuery query = {};
    };
    // The facts are, in order: the firewall is on, it blocks everything incoming, the ports are
    // permitted, and the zone. An unset fact gives no phrase, even when the others are known, as
    // in the first row. A zone name that is refused drops only its own line: the permitted phrase
    // stays, and with nothing else to say there is no answer.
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
        // The zone on a line of its own, and only a name firewalld would take: no space or line
        // break could make it pass for a phrase.
        {"--getappblocked",
         {true, none, false, "home"},
         "TCP and UDP port 47123 is blocked\nZone: home"},
        {"--getappblocked", {true, none, none, "家/外"}, "Zone: 家/外"},
        {"--getappblocked",
         {true, none, true, "x is blocked"},
         "TCP and UDP port 47123 is permitted"},
        {"--getappblocked", {true, none, none, "x\nZone: y"}, none},
        {"--other", {true, true, true}, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewallAnswer(c.question, c.facts, c.query), c.answer) << c.question;
}

TEST(FirewallFacts, UfwSwitchFromItsConfiguration) {
    // Spaces, quotes, letter case and a carriage return do not matter, and the last assignment
    // wins. A commented-out line or an unknown word leaves the switch undetermined instead of off.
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

// Without firewalld on the bus, off only where the kernel can hold no filter; ufw tells only that
// it is on, its rules being root's; anything else is not determined.
TEST(FirewallFacts, WithoutFirewalldOffOnlyWhereNothingCanFilter) {
    // The bus address names a socket that does not exist, so a firewalld on the machine running
    // the tests cannot answer. The variable stays set for the rest of the process.
    testing::TemporaryDirectory temp;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp.path() / "no-bus").string()).c_str(),
             1);
    const auto root = temp.path();
    const auto write = [&](const std::string& file, const std::string& text) {
        std::filesystem::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    EXPECT_EQ(readFirewallFacts(root, {}), (FirewallFacts{none, none, none}));
    write("etc/ufw/ufw.conf", "ENABLED=no\n");
    // ufw being off does not prove that nothing else filters, so this reads the same as no file at
    // all.
    EXPECT_EQ(readFirewallFacts(root, {}), (FirewallFacts{none, none, none}));
    write("etc/ufw/ufw.conf", "ENABLED=yes\n");
    EXPECT_EQ(readFirewallFacts(root, {}), (FirewallFacts{true, none, none}));

    // A kernel with no packet filter loaded or built in: on in ufw's file, off in truth.
    write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    // The release written above names the directory under lib/modules in which the list of
    // built-in modules is looked up.
    write("proc/modules", "veth 40960 0 - Live 0x0000000000000000\n");
    write("lib/modules/6.1.0-test/modules.builtin", "kernel/net/ipv4/tcp_cubic.ko\n");
    EXPECT_TRUE(kernelFiltersNothing(root));
    // What the kernel can do outranks the file, which still says ENABLED=yes.
    EXPECT_EQ(readFirewallFacts(root, {}), (FirewallFacts{false, none, none}));
    const std::vector<std::pair<std::string, std::string>> filtering{
        {"proc/modules", "nf_tables 368640 3 nft_chain_nat, Live 0x0000000000000000\n"},
        {"proc/modules", "x_tables 57344 1 ip_tables, Live 0x0000000000000000\n"},
        {"lib/modules/6.1.0-test/modules.builtin", "kernel/net/netfilter/nf_tables.ko\n"},
        {"lib/modules/6.1.0-test/modules.builtin", "kernel/net/netfilter/x_tables.ko\n"},
    };
    // One file is changed at a time and then restored, so each line has to be enough by itself to
    // show a filter.
    for (const auto& [file, text] : filtering) {
        std::string saved = testing::fileContents(root / file);
        write(file, text);
        EXPECT_FALSE(kernelFiltersNothing(root)) << text;
        write(file, saved);
    }
    // Without this list a filter could be built in unnoticed, so the answer must not be that
    // nothing filters.
    std::filesystem::remove(root / "lib/modules/6.1.0-test/modules.builtin");
    EXPECT_FALSE(kernelFiltersNothing(root)) << "built-in modules not known";
}

}  // namespace
}  // namespace duvela::platform
