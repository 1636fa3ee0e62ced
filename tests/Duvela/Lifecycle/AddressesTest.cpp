// The address list the model offers, and the network path that keeps it current.
#include "Duvela/Lifecycle/LocalAddresses.h"
#include "tests/Duvela/Lifecycle/LifecycleRig.h"

namespace duvela::testing {
namespace {

using Kind = LocalAddress::Kind;

// Sets only the interface and the host. Port and kind keep their defaults, so a port or kind that
// a test finds later was filled in by the model.
LocalAddress at(std::string interface, std::string host) {
    LocalAddress a;
    a.interface = std::move(interface);
    a.host = std::move(host);
    return a;
}

TEST(Addresses, Classification) {
    const std::map<std::string, Kind> kinds = {
        {"wlan0", Kind::wifi}, {"wlan1", Kind::wifi}, {"eth0", Kind::wired}, {"tun3", Kind::other}};
    // "eth5" stands for a physical device the path did not name.
    const auto physical = [](const std::string& name) {
        return name.starts_with("eth") || name.starts_with("wlan");
    };
    // The input order differs from the expected one, so passing takes real sorting. docker0 and
    // eth5 are missing from the map and still stay in the list: an unmapped interface becomes
    // Kind::other.
    const auto list = MacAppModel::classifyAddresses(
        {at("eth5", "10.0.5.2"), at("tun3", "10.8.0.1"), at("wlan1", "192.168.1.9"),
         at("wlan0", "172.20.10.5"), at("eth0", "10.0.0.2"), at("wlan0", "192.168.1.8"),
         at("docker0", "172.17.0.1")},
        47200, kinds, physical);
    std::vector<std::tuple<std::string, std::string, Kind>> got;
    for (const auto& a : list) {
        EXPECT_EQ(a.port, 47200);
        got.emplace_back(a.interface, a.host, a.kind);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, Kind>>{
                       {"wlan0", "192.168.1.8", Kind::wifi},
                       {"wlan1", "192.168.1.9", Kind::wifi},
                       {"eth0", "10.0.0.2", Kind::wired},
                       {"wlan0", "172.20.10.5", Kind::tethering},
                       {"eth5", "10.0.5.2", Kind::other},
                       {"docker0", "172.17.0.1", Kind::other},
                       {"tun3", "10.8.0.1", Kind::other},
                   }));
}

TEST(Addresses, PathUpdatesFollowTheNetwork) {
    LifecycleRig rig;
    rig.make();
    // eth9 holds a link-local address and is left out while wlan0 has an ordinary one, hence the
    // single entry below. Being absent from the map would not drop it, as docker0 shows in the
    // test above.
    rig.local = {at("wlan0", "192.168.1.8"), at("eth9", "169.254.3.3")};
    const std::map<std::string, std::string> summary = {
        {"status", "satisfied"}, {"uses_wifi", "true"}, {"uses_wired", "false"}, {"wifi", "1"},
        {"wired", "0"},          {"other", "0"},        {"gateways", "1"}};
    rig.model->pathDidUpdate({{"wlan0", Kind::wifi}}, summary);
    ASSERT_EQ(rig.model->state().addresses.size(), 1u);
    EXPECT_EQ(rig.model->state().addresses[0].port, 47123);
    // The same summary with a new interface map: the list follows, nothing is logged.
    rig.local = {at("wlan0", "192.168.1.8"), at("eth1", "10.0.0.4")};
    rig.model->pathDidUpdate({{"wlan0", Kind::wifi}, {"eth1", Kind::wired}}, summary);
    EXPECT_EQ(rig.model->state().addresses.size(), 2u);
    EXPECT_EQ(rig.count("path_changed"), 1u);
    const auto line = logLines(*rig.logger, "path_changed").at(0);
    EXPECT_EQ(line["uses_wifi"], "true");
    EXPECT_EQ(line["gateways"], "1");

    // Only a link-local address left: it is offered rather than nothing.
    rig.local = {at("wlan0", "169.254.7.7")};
    // Only gateways differs from the last summary, 0 instead of 1, and that alone brings a second
    // path_changed line.
    auto down = summary;
    down["gateways"] = "0";
    rig.model->pathDidUpdate({{"wlan0", Kind::wifi}}, down);
    ASSERT_EQ(rig.model->state().addresses.size(), 1u);
    EXPECT_EQ(rig.model->state().addresses[0].host, "169.254.7.7");
    EXPECT_EQ(rig.count("path_changed"), 2u);
}

TEST(Addresses, PathSummary) {
    // wlan0 has no entry in addresses, and uses_wifi is false although the wifi count is 1.
    // docker0 is counted too, in spite of its false flag.
    platform::NetworkPath path;
    path.interfaces = {{"eth0", platform::NetworkInterface::Kind::wired, true},
                       {"wlan0", platform::NetworkInterface::Kind::wifi, true},
                       {"docker0", platform::NetworkInterface::Kind::other, false}};
    path.addresses = {{"eth0", "10.0.0.2"}, {"docker0", "172.17.0.1"}};
    path.gateways = 2;
    EXPECT_EQ(MacAppModel::pathSummary(path),
              (std::map<std::string, std::string>{{"status", "satisfied"},
                                                  {"uses_wifi", "false"},
                                                  {"uses_wired", "true"},
                                                  {"wifi", "1"},
                                                  {"wired", "1"},
                                                  {"other", "1"},
                                                  {"gateways", "2"}}));
    EXPECT_EQ(MacAppModel::pathSummary({}).at("status"), "unsatisfied");
}

}  // namespace
}  // namespace duvela::testing
