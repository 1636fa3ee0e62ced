/*
 * Checks how a Mac's identity is kept, replaced or adopted, and how the fingerprint that ties it
 * to one machine is derived. decide is a pure choice from the stored identity, the stored
 * fingerprint and the current one; resolve carries that choice out through a store of closures,
 * which the tests use to log the writes. The remaining tests cover the shape of newly made
 * identities and the reading of a machine id from a file.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/MacIdentity.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela {
namespace {
namespace mac_identity_tests {

using MacIdentity::Decision;

// Mixes upper and lower case on purpose: both are accepted, and the stored spelling is returned
// unchanged.
const std::string uuid = "5A1B2C3D-0000-4000-8000-ABCDEFabcdef";

TEST(MacIdentityTest, DecideTable) {
    struct Case {
        const char* what;
        std::optional<std::string> id, stored, current;
        Decision expected;
    };
    // Only two fingerprints that are both present and differ count as another machine; a missing
    // one keeps the identity. The second argument of keep is the fingerprint still to be recorded,
    // set only when none is stored and the current one is known.
    const std::vector<Case> cases = {
        {"no identity", std::nullopt, "m", "m", Decision::create()},
        {"not a UUID", "not-a-uuid", "m", "m", Decision::create()},
        {"a letter beyond F", "5A1B2C3G-0000-4000-8000-ABCDEFabcdef", "m", "m", Decision::create()},
        {"a plus for a dash", "5A1B2C3D+0000-4000-8000-ABCDEFabcdef", std::nullopt, "m",
         Decision::create()},
        {"another machine", uuid, "m1", "m2", Decision::machineChanged()},
        {"same machine", uuid, "m", "m", Decision::keep(uuid, std::nullopt)},
        {"fingerprint cannot be computed", uuid, "m", std::nullopt,
         Decision::keep(uuid, std::nullopt)},
        {"identity older than fingerprints", uuid, std::nullopt, "m", Decision::keep(uuid, "m")},
        {"neither fingerprint", uuid, std::nullopt, std::nullopt,
         Decision::keep(uuid, std::nullopt)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacIdentity::decide(c.id, c.stored, c.current), c.expected) << c.what;
}

TEST(MacIdentityTest, ResolveWritesOnlyWhatTheDecisionNeeds) {
    struct Case {
        const char* what;
        std::optional<std::string> id, stored, current;
        std::string result;
        std::vector<std::string> calls;
    };
    // The calls are compared in order: after a machine change, pairing is reset before the new
    // identity is written, and the fingerprint comes last. A malformed identity gets a new one
    // without a reset.
    const std::vector<Case> cases = {
        {"machine changed",
         uuid,
         "m1",
         "m2",
         "FRESH",
         {"resetPairing", "writeID FRESH", "writeMachine m2"}},
        {"not a UUID: new identity, no reset",
         "bad",
         "m",
         "m",
         "FRESH",
         {"writeID FRESH", "writeMachine m"}},
        {"create without fingerprint",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "FRESH",
         {"writeID FRESH"}},
        {"adopt the fingerprint", uuid, std::nullopt, "m", uuid, {"writeMachine m"}},
        {"keep", uuid, "m", "m", uuid, {}},
        {"keep without anything to record", uuid, std::nullopt, std::nullopt, uuid, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        // Only writes and resets are logged, so an empty list means that nothing stored was
        // touched.
        const MacIdentity::Store store{
            [&] { return c.id; },
            [&] { return c.stored; },
            [&](const std::string& id) { calls.push_back("writeID " + id); },
            [&](const std::string& m) { calls.push_back("writeMachine " + m); },
            [&] { calls.push_back("resetPairing"); },
        };
        // The injected generator gives a fixed value, so the result and the logged write can be
        // compared exactly.
        EXPECT_EQ(MacIdentity::resolve(c.current, store, [] { return std::string("FRESH"); }),
                  c.result)
            << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST(MacIdentityTest, NewIdentitiesAreRandomVersion4UUIDs) {
    const std::string a = MacIdentity::newIdentity();
    const std::string b = MacIdentity::newIdentity();
    EXPECT_TRUE(MacIdentity::isUUID(a)) << a;
    EXPECT_NE(a, b);
    // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the version digit, and index 19 opens
    // the fourth group, whose first digit carries the variant.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
    // Equal to its own upper-case form, so a new identity contains no lower-case letters.
    EXPECT_EQ(a, [&] {
        std::string upper = a;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
}

TEST(MacIdentityTest, FingerprintHidesTheMachineIdAndNeedsAValidOne) {
    testing::TemporaryDirectory temp;
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(temp.path() / name) << text;
        return temp.path() / name;
    };
    const std::string id = "0123456789abcdef0123456789abcdef";
    const auto fingerprint = MacIdentity::machineFingerprint(write("id", id + "\n"));
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->size(), 64u);
    EXPECT_EQ(fingerprint->find(id), std::string::npos);
    // The first file ended in a newline and this one does not; both must give the same
    // fingerprint.
    EXPECT_EQ(MacIdentity::machineFingerprint(write("same", id)), fingerprint);
    EXPECT_NE(MacIdentity::machineFingerprint(write("other", "f" + id.substr(1))), fingerprint);

    // In turn: empty, a word instead of an id, upper-case digits, 31 digits, and a final letter
    // beyond f. Each write truncates the same file.
    for (const std::string text :
         {"", "uninitialized\n", "0123456789ABCDEF0123456789ABCDEF",
          "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg"})
        EXPECT_EQ(MacIdentity::machineFingerprint(write("bad", text)), std::nullopt) << text;
    EXPECT_EQ(MacIdentity::machineFingerprint(temp.path() / "missing"), std::nullopt);
}

}  // namespace mac_identity_tests
}  // namespace
}  // namespace duvela
