// What `duvela` prints about its engine, over sequences of change reports.
#include <gtest/gtest.h>

#include "app/ConsoleStatus.h"

namespace duvela {
namespace {

struct Report {
    const char* phase;
    std::optional<std::uint16_t> port;
    std::vector<std::string> printed;
    std::optional<std::uint16_t> udpPort = std::nullopt;
};

TEST(ConsoleStatus, SaysOnlyWhatIsNew) {
    struct Case {
        const char* what;
        std::vector<Report> reports;
    };
    const Case cases[] = {
        {"a phase repeated by every change is said once",
         {{"listening", 47123, {"listening", "listening on port 47123"}},
          {"streaming", 47123, {"streaming"}},
          {"streaming", 47123, {}},
          {"streaming", 47123, {}},
          {"lingering", 47123, {"lingering"}}}},
        {"the port is said once the listener is bound",
         {{"listening", std::nullopt, {"listening"}},
          {"listening", std::nullopt, {}},
          {"listening", 47123, {"listening on port 47123"}}}},
        {"a port taken by another program is said when the listener moves",
         {{"listening", std::nullopt, {"listening"}},
          {"listening", 50000, {"port 47123 cannot be used; listening on port 50000 instead"}},
          {"listening", 50000, {}}}},
        {"a listener that fails later and moves",
         {{"listening", 47123, {"listening", "listening on port 47123"}},
          {"listening", 50001, {"port 47123 cannot be used; listening on port 50001 instead"}}}},
        {"the engine not yet started is not said to have stopped",
         {{"stopped", std::nullopt, {}},
          {"listening", 47123, {"listening", "listening on port 47123"}},
          {"stopped", std::nullopt, {"stopped"}}}},
        {"a stopped listener says no port",
         {{"listening", 47123, {"listening", "listening on port 47123"}},
          {"stopped", std::nullopt, {"stopped"}}}},
        // Whoever opens the firewall by hand needs the video's port too.
        {"listeners moved apart are each said with their protocol",
         {{"listening", std::nullopt, {"listening"}},
          {"listening", 50000, {"port 47123 cannot be used; listening on port 50000 instead"}},
          {"listening", 50000, {"listening on port 50000 (TCP) and port 50001 (UDP)"}, 50001},
          {"listening", 50000, {}, 50001}}},
        {"both bound apart at once",
         {{"listening",
           50000,
           {"listening",
            "port 47123 cannot be used; listening on port 50000 (TCP) and port 50001 (UDP) "
            "instead"},
           50001}}},
        {"both on the asked port",
         {{"listening", 47123, {"listening", "listening on port 47123"}, 47123}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleStatus status(47123);
        for (const auto& r : c.reports)
            EXPECT_EQ(status.update(r.phase, r.port, r.udpPort), r.printed);
    }
}

TEST(ConsoleStatus, AnyPortAskedForIsNoFallback) {
    ConsoleStatus status(0);
    EXPECT_EQ(status.update("listening", 40000),
              (std::vector<std::string>{"listening", "listening on port 40000"}));
}

}  // namespace
}  // namespace duvela
