// What `duvela` prints about its engine, over sequences of change reports.
#include <gtest/gtest.h>

#include "app/ConsoleStatus.h"

namespace duvela {
namespace {

// One call to update and the lines it must return, in order; an empty list means the report must
// print nothing.
struct Report {
    const char* phase;
    // The TCP port, empty while that listener is unbound; udpPort is the same for UDP.
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> udpPort;
    std::vector<std::string> printed;
};

constexpr std::optional<std::uint16_t> unbound = std::nullopt;

TEST(ConsoleStatus, SaysOnlyWhatIsNew) {
    struct Case {
        const char* what;
        std::vector<Report> reports;
    };
    // Reports within a case build on each other. In the case that moves twice, 47123 gives way to
    // 50001 and 50002, which prints "cannot be used ... instead"; the next move, to 50003 and
    // 50004, prints just the new ports, as the loss of 47123 has been said. While one of the two
    // ports is empty, no port line is due.
    const Case cases[] = {
        {"a phase repeated by every change is said once",
         {{"listening", 47123, 47123, {"listening", "listening on port 47123 (TCP and UDP)"}},
          {"streaming", 47123, 47123, {"streaming"}},
          {"streaming", 47123, 47123, {}},
          {"lingering", 47123, 47123, {"lingering"}}}},
        {"the port is said once both listeners are bound",
         {{"listening", unbound, unbound, {"listening"}},
          {"listening", 47123, unbound, {}},
          {"listening", 47123, 47123, {"listening on port 47123 (TCP and UDP)"}}}},
        // The video port was taken: TCP was bound on the asked port for a moment, then both
        // moved; neither the asked port nor the new TCP one was ever the video's.
        {"a video port taken by another program is said only where both went",
         {{"listening", unbound, unbound, {"listening"}},
          {"listening", 47123, unbound, {}},
          {"listening", unbound, unbound, {}},
          {"listening", 36925, unbound, {}},
          {"listening",
           36925,
           45436,
           {"port 47123 cannot be used; listening on port 36925 (TCP) and port 45436 (UDP) "
            "instead"}},
          {"listening", 36925, 45436, {}}}},
        {"listeners that fail later and move",
         {{"listening", 47123, 47123, {"listening", "listening on port 47123 (TCP and UDP)"}},
          {"listening",
           50001,
           50002,
           {"port 47123 cannot be used; listening on port 50001 (TCP) and port 50002 (UDP) "
            "instead"}},
          {"listening", 50003, 50004, {"listening on port 50003 (TCP) and port 50004 (UDP)"}}}},
        {"the engine not yet started is not said to have stopped",
         {{"stopped", unbound, unbound, {}},
          {"listening", 47123, 47123, {"listening", "listening on port 47123 (TCP and UDP)"}},
          {"stopped", unbound, unbound, {"stopped"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, because it remembers what it has already said; 47123 is the
        // port asked for, against which the bound ones are compared.
        ConsoleStatus status(47123);
        for (const auto& r : c.reports)
            EXPECT_EQ(status.update(r.phase, r.port, r.udpPort), r.printed);
    }
}

// Asking for port 0 leaves the choice to the system, so 40000 and 40001 replace nothing and the
// line must carry neither "cannot be used" nor "instead".
TEST(ConsoleStatus, AnyPortAskedForIsNoFallback) {
    ConsoleStatus status(0);
    EXPECT_EQ(status.update("listening", 40000, 40001),
              (std::vector<std::string>{"listening",
                                        "listening on port 40000 (TCP) and port 40001 (UDP)"}));
}

}  // namespace
}  // namespace duvela
