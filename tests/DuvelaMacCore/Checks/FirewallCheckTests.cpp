/*
 * Checks how the firewall tool's answers are read, first with the parsers alone and then through
 * the whole query. For the latter the fixture writes a shell script in place of the tool, with one
 * scripted answer per query. The script logs its arguments, so a test can compare both the
 * resulting state and how many queries were made. The global state is asked first, and only an
 * "on" leads to the block-all and app queries. An empty optional means that the answer could not
 * be determined.
 */
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Checks/FirewallCheck.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace firewall_check_tests {

namespace fs = std::filesystem;
using FirewallCheck::parseAppBlocked;
using FirewallCheck::parseBlockAll;
using FirewallCheck::parseGlobalState;
constexpr auto none = std::nullopt;

TEST(FirewallCheckParsers, GlobalStateReadsTheNumberAfterTheMarker) {
    // The marker "State = " must match in case and spacing, with a digit right after it. The whole
    // run of digits is one number: "12x" gives 12, which is on but is not state 2. Twenty nines do
    // not fit in 64 bits and give no answer. Block-all is true for state 2 and otherwise
    // undetermined, not false, since the other states do not deny it.
    const std::vector<std::tuple<std::string, std::optional<bool>, std::optional<bool>>> cases{
        // text, parseGlobalState, blockAllFromGlobalState
        {"Firewall is enabled. (State = 1)", true, none},
        {"Firewall is blocking all. (State = 2)", true, true},
        {"Firewall is disabled. (State = 0)", false, none},
        {"(State = 12x)", true, none},
        {"(State = -1)", none, none},
        {"(state = 1)", none, none},
        {"(State =1)", none, none},
        {"State = ", none, none},
        {"State = \u0661", none, none},   // another script's digit
        {"State = 2\u00BD", none, none},  // a vulgar fraction continues the run
        {"State = 99999999999999999999", none, none},
        {"State = 2 State = 0", true, true},  // the first marker counts
        {"", none, none},
    };
    for (const auto& [text, global, blockAll] : cases) {
        EXPECT_EQ(parseGlobalState(text), global) << text;
        EXPECT_EQ(FirewallCheck::blockAllFromGlobalState(text), blockAll) << text;
    }
}

TEST(FirewallCheckParsers, PhrasesAreFoundInAnyLetterCase) {
    // A blocking phrase is looked for before the "disabled" one, so the text holding both gives
    // true.
    const std::vector<std::pair<std::string, std::optional<bool>>> blockAll{
        {"Firewall is blocking all non-essential incoming connections", true},
        {"Firewall is set to block all non-essential incoming connections", true},
        {"Block All state set to DISABLED", false},
        {"block all state set to enabled", true},
        {"BLOCKING ALL; block all state set to disabled", true},
        {"nothing known", none},
    };
    for (const auto& [text, expected] : blockAll) EXPECT_EQ(parseBlockAll(text), expected) << text;
    // Here too the blocking phrase wins when both verdicts appear.
    const std::vector<std::pair<std::string, std::optional<bool>>> app{
        {"/opt/duvela is permitted", false},
        {"/opt/duvela Is Blocked", true},
        {"is permitted and is blocked", true},
        {"not in the list", none},
    };
    for (const auto& [text, expected] : app) EXPECT_EQ(parseAppBlocked(text), expected) << text;
}

// The zone comes on a line of its own after the verdict, or alone when the verdict is not known.
TEST(FirewallCheckParsers, TheZoneIsReadFromItsOwnLine) {
    // The line has to begin with "Zone: " in that letter case, and something must follow it. A
    // missing final newline does no harm.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"TCP and UDP port 47123 is blocked\nZone: home\n", "home"},
        {"Zone: 家/外\n", "家/外"},
        {"Zone: home", "home"},
        {"TCP and UDP port 47123 is blocked\n", none},
        {"Zone: \n", none},
        {"The Zone: home\n", none},
        {"zone: home\n", none},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(FirewallCheck::parseZone(text), expected) << text;
}

// Gives a shell command that prints the text and a newline. The text stands in single quotes, so
// it must not contain one itself; passing it through %s keeps percent signs and backslashes
// literal.
std::string say(const std::string& text) {
    return "printf '%s\\n' '" + text + "'";
}
// Sleeps far beyond the time limits used here. It serves as the answer to queries that should not
// be asked as well as to those that must time out.
const std::string hang = "sleep 100";
const std::string silent = "true";

class FirewallCheckTool : public ::testing::Test {
  protected:
    // Has to stay above the two paths, because members are initialised in declaration order and
    // both paths start from it.
    testing::TemporaryDirectory temp;
    fs::path tool = temp.path() / "firewall-tool";
    fs::path calls = temp.path() / "calls";

    // Writes the tool anew. The three answers are pasted in as shell code, not as text, each into
    // the branch for its query. The arguments are logged before the branch runs, so a query that
    // hangs is still counted.
    void script(const std::string& global, const std::string& blockAll, const std::string& app) {
        std::ofstream out(tool);
        out << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\ncase \"$1\" in\n"
            << "--getglobalstate) " << global << ";;\n--getblockall) " << blockAll << ";;\n"
            << "--getappblocked) " << app << ";;\nesac\n";
        // Closing first puts the whole script on disk; a file still open for writing may also be
        // refused for execution.
        out.close();
        // A newly created stream file has no execute permission, and without it the tool is not
        // run.
        fs::permissions(tool, fs::perms::owner_all);
    }

    // One line per call of the tool. If the tool never ran there is no log, the stream fails to
    // open and the list is empty.
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Converts milliseconds to the nanoseconds the settings take: the default 10'000 becomes
    // 10'000'000'000, ten seconds.
    FirewallState check(std::uint64_t timeoutMs = 10'000) {
        FirewallCheck::Tool settings{tool};
        settings.timeoutNs = timeoutMs * 1'000'000;
        return FirewallCheck::current("/opt/duvela/Duvela.app", settings);
    }
};

TEST_F(FirewallCheckTool, AMissingOrNonExecutableToolIsNotRun) {
    EXPECT_EQ(check(), (FirewallState{none, none, none}));
    script(say("(State = 1)"), silent, silent);
    // The script would give a valid answer, so only the missing execute permission can explain the
    // undetermined state. The empty log confirms that it was not started.
    fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(check(), (FirewallState{none, none, none}));
    EXPECT_TRUE(runs().empty());
}

TEST_F(FirewallCheckTool, AsksOnlyWhatTheAnswersBeforeLeaveOpen) {
    struct Case {
        const char* name;
        std::string global, blockAll, app;
        FirewallState expected;
        std::size_t runs;
    };
    // The first four rows end after one call, because off or undetermined leaves nothing more to
    // ask; their hanging answers would show up in the count. The byte \377 is not valid UTF-8 and
    // spoils the whole answer, even though "State = 1" comes before it. With state 2 and an
    // unreadable block-all answer, the global state decides. In the last row a phrase printed
    // before the megabyte is found, one printed after it is not, and the next query still gets its
    // answer.
    const std::vector<Case> cases{
        {"off", say("Firewall is disabled. (State = 0)"), hang, hang, {false, none, none}, 1},
        {"lower-case marker", say("(state = 1)"), hang, hang, {none, none, none}, 1},
        {"no output", silent, hang, hang, {none, none, none}, 1},
        {"not UTF-8", "printf 'State = 1 \\377'", hang, hang, {none, none, none}, 1},
        {"on, nothing blocked",
         say("Firewall is enabled. (State = 1)"),
         say("Block all state set to DISABLED."),
         say("/opt/duvela/Duvela.app is permitted"),
         {true, false, false},
         3},
        {"the deciding zone named",
         say("Firewall is enabled. (State = 1)"),
         silent,
         "printf 'TCP and UDP port 47123 is blocked\\nZone: home\\n'",
         {true, none, true, "home"},
         3},
        {"the zone named, the verdict not known",
         say("Firewall is enabled. (State = 1)"),
         silent,
         say("Zone: home"),
         {true, none, none, "home"},
         3},
        {"digits then a letter",
         say("(State = 12x)"),
         silent,
         say("x is blocked, x is permitted"),
         {true, none, true},
         3},
        {"block-all phrase unknown, state 2",
         say("(State = 2)"),
         say("???"),
         silent,
         {true, true, none},
         3},
        {"a megabyte after the answer",
         "echo '(State = 1)'; head -c 1048576 /dev/zero | tr '\\0' x",
         "head -c 1048576 /dev/zero | tr '\\0' y; echo 'set to block all'",
         say("Duvela.app is blocked"),
         {true, none, true},
         3},
    };
    for (const auto& c : cases) {
        // Starts each case with an empty log, so that the count is its own. Before the first case
        // there is no file, which remove() accepts.
        fs::remove(calls);
        script(c.global, c.blockAll, c.app);
        EXPECT_EQ(check(), c.expected) << c.name;
        EXPECT_EQ(runs().size(), c.runs) << c.name;
    }
    // The log still holds the last case, whose final line shows that the app query comes last and
    // carries the path given to current().
    EXPECT_EQ(runs().back(), "--getappblocked /opt/duvela/Duvela.app");
}

TEST_F(FirewallCheckTool, ABlockAllQueryThatNeverEndsFallsBackToTheGlobalState) {
    // Block-all runs into the limit of three seconds, state 2 supplies true instead, and the app
    // query is still asked and answered.
    script(say("(State = 2)"), hang, say("is permitted"));
    EXPECT_EQ(check(3000), (FirewallState{true, true, false}));
    // State 1 says nothing about block-all, so with both queries timed out the two facts stay
    // undetermined while "on" is kept.
    script(say("(State = 1)"), hang, hang);
    EXPECT_EQ(check(3000), (FirewallState{true, none, none}));
}

}  // namespace firewall_check_tests
}  // namespace
}  // namespace duvela
