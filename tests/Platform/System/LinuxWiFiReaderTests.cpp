/*
 * Checks how LinuxWiFiReader picks a Wi-Fi interface and reports its name, power and band.
 * FakeNetClass stands in for /sys/class/net, and frequencies() replaces the kernel query with a
 * fixed table from interface index to MHz, so the ifindex file written by the first is the key
 * into the second. A new reader is built for each check, after the files have been changed. The
 * last test uses the real system and compares the answer with a scan of its own.
 */
#include "Platform/System/LinuxWiFiReader.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace duvela::platform {
namespace {

namespace fs = std::filesystem;

// A private copy of /sys/class/net with only the files the reader looks at.
class FakeNetClass {
  public:
    FakeNetClass() {
        // mkdtemp replaces the six X characters in this buffer, so root_ may be taken from it only
        // after the call.
        std::string pattern = (fs::temp_directory_path() / "duvela-net-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~FakeNetClass() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The destructor deletes the folder, so two objects must not share one root.
    FakeNetClass(const FakeNetClass&) = delete;
    FakeNetClass& operator=(const FakeNetClass&) = delete;

    const fs::path& root() const { return root_; }

    // The flags are passed as hexadecimal text and written with a line end, the form sysfs uses.
    void add(const std::string& name, int ifindex, const std::string& uevent,
             const std::string& flags) {
        write(name + "/ifindex", std::to_string(ifindex) + "\n");
        write(name + "/uevent", uevent);
        write(name + "/flags", flags + "\n");
    }
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

  private:
    fs::path root_;
};

// The DEVTYPE line is what marks this one as Wi-Fi; the Ethernet text below has none.
const std::string wlanEvent = "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n";
const std::string ethernetEvent = "INTERFACE=eth0\nIFINDEX=2\n";

// The map is captured by value so the query stays valid after this call returns. An index that is
// not in the table means the interface is on no channel.
LinuxWiFiReader::FrequencyQuery frequencies(std::map<int, std::uint32_t> byIndex) {
    return [byIndex](int ifindex) -> std::optional<std::uint32_t> {
        const auto it = byIndex.find(ifindex);
        if (it == byIndex.end()) return std::nullopt;
        return it->second;
    };
}

TEST(WiFiReader, FrequencyRangesMapToBands) {
    struct Case {
        std::uint32_t mhz;
        WiFiChannelBand band;
    };
    // The cases sit on and around the edges of the bands: 2484 still counts as 2.4 GHz and 2501
    // does not, 5885 is 5 GHz while 5925 is already 6 GHz, and 7125 is the last value accepted
    // before 7126 is unknown.
    for (const Case& c :
         {Case{2412, WiFiChannelBand::ghz2}, Case{2484, WiFiChannelBand::ghz2},
          Case{2399, WiFiChannelBand::unknown}, Case{2501, WiFiChannelBand::unknown},
          Case{4900, WiFiChannelBand::ghz5}, Case{5180, WiFiChannelBand::ghz5},
          Case{5885, WiFiChannelBand::ghz5}, Case{5925, WiFiChannelBand::ghz6},
          Case{5955, WiFiChannelBand::ghz6}, Case{7125, WiFiChannelBand::ghz6},
          Case{7126, WiFiChannelBand::unknown}, Case{60480, WiFiChannelBand::unknown},
          Case{0, WiFiChannelBand::unknown}}) {
        EXPECT_EQ(bandOfFrequencyMHz(c.mhz), c.band) << c.mhz;
    }
}

TEST(LinuxWiFiReader, MachineWithoutWiFiAnswersNothing) {
    FakeNetClass net;
    net.add("eth0", 2, ethernetEvent, "0x1003");
    net.add("lo", 1, "INTERFACE=lo\n", "0x9");
    // eth0 is given a Wi-Fi frequency on purpose: a frequency alone must not turn a wired
    // interface into a radio.
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({{2, 2412}})).defaultInterface(),
              std::nullopt);
    // A class folder that does not exist gives the same empty answer and no exception.
    EXPECT_EQ(LinuxWiFiReader(net.root() / "missing", frequencies({})).defaultInterface(),
              std::nullopt);
}

TEST(LinuxWiFiReader, ReadsNamePowerAndBand) {
    FakeNetClass net;
    net.add("eth0", 2, ethernetEvent, "0x1003");
    net.add("wlan0", 3, wlanEvent, "0x1003");
    // Both interfaces have a frequency. The expected band shows that wlan0 was looked up by its
    // own index: 3 gives 5180 MHz, so 5 GHz, and not the 2412 of eth0.
    const auto state =
        LinuxWiFiReader(net.root(), frequencies({{2, 2412}, {3, 5180}})).defaultInterface();
    EXPECT_EQ(state, (WiFiInterfaceState{"wlan0", true, WiFiChannelBand::ghz5}));
}

TEST(LinuxWiFiReader, InterfaceWithoutChannelStillReportsItsPower) {
    FakeNetClass net;
    // The lowest bit of the flags is the "up" bit: 0x1002 lacks it, 0x1003 has it.
    net.add("wlan0", 3, wlanEvent, "0x1002");  // down
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface(),
              (WiFiInterfaceState{"wlan0", false, std::nullopt}));

    net.write("wlan0/flags", "0x1003\n");
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface(),
              (WiFiInterfaceState{"wlan0", true, std::nullopt}));
}

TEST(LinuxWiFiReader, RfkillBlockedRadioIsOff) {
    FakeNetClass net;
    // The flags say "up" throughout, so the rfkill files alone decide the three answers below.
    // Either block, soft or hard, is enough to report the radio as off.
    net.add("wlp2s0", 4, "DEVTYPE=wlan\n", "0x1003");
    net.write("wlp2s0/phy80211/rfkill1/soft", "1\n");
    net.write("wlp2s0/phy80211/rfkill1/hard", "0\n");
    EXPECT_FALSE(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface()->powerOn);
    net.write("wlp2s0/phy80211/rfkill1/soft", "0\n");
    EXPECT_TRUE(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface()->powerOn);
    net.write("wlp2s0/phy80211/rfkill1/hard", "1\n");
    EXPECT_FALSE(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface()->powerOn);
}

TEST(LinuxWiFiReader, PrefersTheRadioThatIsOnAChannel) {
    FakeNetClass net;
    net.add("wlan0", 3, wlanEvent, "0x1003");
    net.add("wlan1", 5, "DEVTYPE=wlan\n", "0x1003");
    // wlan0 comes first by name and by index, yet wlan1 wins because it has a frequency. With no
    // frequency for either, the next check expects wlan0 again.
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({{5, 2437}})).defaultInterface(),
              (WiFiInterfaceState{"wlan1", true, WiFiChannelBand::ghz2}));
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface()->name, "wlan0");
    // A frequency outside the Wi-Fi bands is a channel of unknown band, not a missing one.
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({{3, 60480}})).defaultInterface(),
              (WiFiInterfaceState{"wlan0", true, WiFiChannelBand::unknown}));
}

TEST(LinuxWiFiReader, WirelessFolderOrRadioLinkAlsoMarksWiFi) {
    FakeNetClass net;
    // The uevent text has no DEVTYPE line, so the "wireless" folder is the one sign left that this
    // is a radio.
    net.add("wlan0", 3, "INTERFACE=wlan0\n", "0x1003");
    fs::create_directories(net.root() / "wlan0" / "wireless");
    EXPECT_EQ(LinuxWiFiReader(net.root(), frequencies({})).defaultInterface()->name, "wlan0");
}

// The real system: whatever it has, a read finishes and agrees with sysfs on whether there is
// Wi-Fi at all. The nl80211 query of an interface that is no radio answers nothing.
TEST(LinuxWiFiReader, RealSystemReadFinishes) {
    bool anyWireless = false;
    std::error_code ec;
    // If the folder cannot be opened, the iterator equals the end at once and anyWireless stays
    // false.
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream uevent(it->path() / "uevent");
        std::string line;
        while (std::getline(uevent, line)) anyWireless |= line == "DEVTYPE=wlan";
        anyWireless |= fs::exists(it->path() / "phy80211", ec);
    }
    const auto state = LinuxWiFiReader().defaultInterface();
    EXPECT_EQ(state.has_value(), anyWireless);
    EXPECT_EQ(LinuxWiFiReader::nl80211Frequency(1), std::nullopt);  // lo
    // Linux numbers interfaces from 1, so 0 names none.
    EXPECT_EQ(LinuxWiFiReader::nl80211Frequency(0), std::nullopt);
}

}  // namespace
}  // namespace duvela::platform
