/*
 * Pins down how a pairing watch moves from one progress to the next. The tests pass engine phases
 * to begin, apply and timedOut and compare the returned values, so no server or clock is involved.
 * Most outcomes turn on one comparison: whether the id in the phase equals the id in the watch. A
 * table crosses phases with progress values for apply, and the smaller tests cover starting,
 * timing out, staying connected and equality.
 */
#include <gtest/gtest.h>

#include "DuvelaMacCore/Trust/PairingWatch.h"

namespace duvela {
namespace {
namespace pairing_watch_tests {

using Phase = PairingWatch::EnginePhase;
using P = PairingProgress;

const EngineFailure failure{EngineFailure::Kind::capture, "gone"};

Phase preparing(std::optional<std::string> id) {
    return Phase::preparing(std::move(id), "Other " + id.value_or("?"));
}
Phase streaming(std::optional<std::string> id) {
    return Phase::streaming(std::move(id), "Other " + id.value_or("?"));
}

TEST(PairingWatchTest, BeginSeesWhetherAnotherPhoneHoldsTheMac) {
    // Even when the engine already streams this very phone, a new watch starts as registered. Only
    // a later apply of the same phase makes it connected, as the last check shows.
    EXPECT_EQ(PairingWatch::begin("D", "Mine", streaming("D")).progress, P::registered("Mine"));
    // A phase without an id cannot match "D", so it counts as another phone. The busy progress
    // carries the watch's own name first and the phase's name second.
    EXPECT_EQ(PairingWatch::begin("D", "Mine", preparing(std::nullopt)).progress,
              P::busy("Mine", "Other ?"));
    EXPECT_EQ(PairingWatch::begin("D", "Mine", streaming("E")).progress,
              P::busy("Mine", "Other E"));
    EXPECT_EQ(PairingWatch::begin("D", "Mine", Phase::of(Phase::Kind::lingering)).progress,
              P::registered("Mine"));
    EXPECT_EQ(PairingWatch::begin("D", "Mine", streaming("D")).apply(streaming("D")).progress,
              P::connected("Mine"));
}

TEST(PairingWatchTest, ApplyTable) {
    // The order here fixes the columns of every row below. A new entry needs a new cell in each
    // row, because the loop indexes `after` by position without a bounds check.
    const std::vector<P> every = {
        P::registered("n"),      P::preparing("n"), P::connected("n"),        P::stalled("n"),
        P::failed("n", failure), P::busy("n", "x"), P::declinedWhileBusy("n")};
    struct Row {
        const char* what;
        Phase phase;
        // The progress after the phase, for each entry of `every` in order.
        std::vector<P> after;
    };
    const auto& [reg, prep, conn, stall, fail, busy, declined] =
        std::tie(every[0], every[1], every[2], every[3], every[4], every[5], every[6]);
    // Two rules show in the columns: connected survives every phase, and failed or declined gives
    // way only to streaming this phone. With listening or lingering, registered stays, while
    // preparing and busy become stalled.
    const std::vector<Row> rows = {
        {"streaming this phone",
         streaming("D"),
         {P::connected("n"), P::connected("n"), conn, P::connected("n"), P::connected("n"),
          P::connected("n"), P::connected("n")}},
        {"streaming another",
         streaming("E"),
         {P::busy("n", "Other E"), P::busy("n", "Other E"), conn, P::busy("n", "Other E"), fail,
          P::busy("n", "Other E"), declined}},
        {"preparing this phone",
         preparing("D"),
         {P::preparing("n"), P::preparing("n"), conn, P::preparing("n"), fail, P::preparing("n"),
          declined}},
        {"preparing one without id",
         preparing(std::nullopt),
         {P::busy("n", "Other ?"), P::busy("n", "Other ?"), conn, P::busy("n", "Other ?"), fail,
          P::busy("n", "Other ?"), declined}},
        {"failed",
         Phase::failedWith(failure),
         {P::failed("n", failure), P::failed("n", failure), conn, P::failed("n", failure), fail,
          P::failed("n", failure), declined}},
        {"listening",
         Phase::of(Phase::Kind::listening),
         {reg, P::stalled("n"), conn, stall, fail, P::stalled("n"), declined}},
        {"lingering",
         Phase::of(Phase::Kind::lingering),
         {reg, P::stalled("n"), conn, stall, fail, P::stalled("n"), declined}},
        {"stopped", Phase::of(Phase::Kind::stopped), every},
    };
    for (const auto& row : rows)
        for (std::size_t i = 0; i < every.size(); ++i) {
            // Each cell starts from a fresh watch, so the 8 rows and 7 entries give 56 independent
            // single steps.
            const PairingWatch watch{"D", every[i]};
            const PairingWatch next = watch.apply(row.phase);
            EXPECT_EQ(next.progress, row.after[i]) << row.what << ", from entry " << i;
            EXPECT_EQ(next.deviceID, "D");
        }

    // A watch without device id never counts as the phone being served.
    EXPECT_EQ(
        (PairingWatch{std::nullopt, P::registered("n")}).apply(streaming(std::nullopt)).progress,
        P::busy("n", "Other ?"));
}

TEST(PairingWatchTest, TimeOutOnlyMovesAWatchThatHasNotMovedOn) {
    const Phase lingering = Phase::of(Phase::Kind::lingering);
    EXPECT_EQ((PairingWatch{"D", P::registered("n")}).timedOut(lingering),
              (PairingWatch{"D", P::stalled("n")}));
    // Another phone being streamed explains the wait, so the result is busy and not stalled.
    EXPECT_EQ((PairingWatch{"D", P::preparing("n")}).timedOut(streaming("E")),
              (PairingWatch{"D", P::busy("n", "Other E")}));
    // Here timedOut differs from apply, which would keep preparing for the same phase.
    EXPECT_EQ((PairingWatch{"D", P::preparing("n")}).timedOut(preparing("D")),
              (PairingWatch{"D", P::stalled("n")}));
    // An empty result means the watch stays as it is.
    EXPECT_EQ((PairingWatch{"D", P::stalled("n")}).timedOut(lingering), std::nullopt);
    EXPECT_EQ((PairingWatch{"D", P::busy("n", "x")}).timedOut(lingering), std::nullopt);
    EXPECT_EQ((PairingWatch{"D", P::connected("n")}).timedOut(lingering), std::nullopt);
}

TEST(PairingWatchTest, StillConnectedAndPending) {
    const PairingWatch connected{"D", P::connected("n")};
    EXPECT_TRUE(PairingWatch::isStillConnected(connected, connected));
    EXPECT_FALSE(PairingWatch::isStillConnected(std::nullopt, connected));
    EXPECT_FALSE(PairingWatch::isStillConnected(connected, std::nullopt));
    // Equal watches are not enough: without a device id nothing shows that both mean the same
    // phone.
    EXPECT_FALSE(PairingWatch::isStillConnected(PairingWatch{std::nullopt, P::connected("n")},
                                                PairingWatch{std::nullopt, P::connected("n")}));
    EXPECT_FALSE(PairingWatch::isStillConnected(connected, PairingWatch{"D", P::connected("m")}));
    EXPECT_FALSE(PairingWatch::isStillConnected(PairingWatch{"D", P::preparing("n")},
                                                PairingWatch{"D", P::preparing("n")}));

    // Equality must include the failure text and the other phone's name, or the table above would
    // accept wrong details.
    EXPECT_NE(P::failed("n", failure), P::failed("n", {EngineFailure::Kind::capture, "other"}));
    EXPECT_NE(P::busy("n", "a"), P::busy("n", "b"));
    // Failed does not count as pending, although streaming this phone can still lift it to
    // connected.
    const std::vector<std::pair<P, bool>> pending = {
        {P::registered("n"), true},        {P::preparing("n"), true},
        {P::stalled("n"), true},           {P::busy("n", "x"), true},
        {P::connected("n"), false},        {P::failed("n", failure), false},
        {P::declinedWhileBusy("n"), false}};
    for (const auto& [progress, expected] : pending) EXPECT_EQ(progress.isPending(), expected);
}

}  // namespace pairing_watch_tests
}  // namespace
}  // namespace duvela
