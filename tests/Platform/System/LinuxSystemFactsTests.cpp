/*
 * Checks LinuxSystemFacts against a made-up proc, sys, usr and etc tree in a temporary folder, so
 * nearly every expected value is fixed by the test and not by the machine it runs on. The fixture
 * writes the files, and each test hands the same folder to the reader as its root. One test fills
 * the tree and checks the parsed values, one leaves it empty and expects absence, and one rewrites
 * os-release between calls to the same reader.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/System/LinuxSystemFacts.h"
#include "tests/support/TemporaryDirectory.h"

namespace duvela::platform {
namespace {

class LinuxSystemFactsTest : public ::testing::Test {
  protected:
    // Parent folders are made on demand, and a second write to the same path replaces the old
    // text, which the os-release test relies on.
    void write(const std::string& relative, const std::string& text) {
        auto p = temp.path() / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    duvela::testing::TemporaryDirectory temp;
};

TEST_F(LinuxSystemFactsTest, ReadsTheMachineFromProcAndSys) {
    write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU @ 3.0GHz\nflags\t: x\n");
    write("sys/devices/virtual/dmi/id/product_name", "Example Laptop 14\n");
    write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // The length has to be given: built from the bare literal, the string would end at the zero
    // byte and the file would be empty.
    write("proc/sys/kernel/version", std::string("\0rest", 5));
    write("sys/class/power_supply/AC/type", "Mains\n");
    write("sys/class/power_supply/AC/online", "0\n");
    write("sys/class/power_supply/BAT0/type", "Battery\n");
    write("sys/class/power_supply/BAT0/status", "Discharging\n");
    write("sys/class/power_supply/BAT0/capacity", "57\n");
    // sysfs counts in millionths, the reader in thousandths: 1250000 becomes 1250 mA, and 11900000
    // below becomes 11900 mV.
    write("sys/class/power_supply/BAT0/current_now", "1250000\n");
    write("sys/class/power_supply/BAT0/voltage_now", "11900000\n");
    // The scope "Device" marks the battery of a peripheral. It must be left out, so one source is
    // expected although two batteries are present.
    write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    write("proc/acpi/button/lid/LID0/state", "state:      closed\n");
    // 91000 lies above the passive trip point of 90000 and below the critical one of 105000, which
    // gives thermal state 1.
    write("sys/class/thermal/thermal_zone0/temp", "91000\n");
    write("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
    write("sys/class/thermal/thermal_zone0/trip_point_1_type", "critical\n");
    write("sys/class/thermal/thermal_zone0/trip_point_1_temp", "105000\n");
    write("sys/class/drm/card0/device/gpu_busy_percent", "23\n");
    // A connector entry beside the card itself. Its 99 must not replace or raise the 23 of card0.
    write("sys/class/drm/card0-DP-1/device/gpu_busy_percent", "99\n");

    LinuxSystemFacts facts(temp.path());
    EXPECT_EQ(facts.sysctlString("machdep.cpu.brand_string"), "Example CPU @ 3.0GHz");
    EXPECT_EQ(facts.sysctlString("hw.model"), "Example Laptop 14");
    // A value that starts with a zero byte is the empty text, not absent.
    EXPECT_EQ(facts.sysctlString("kern.osversion"), "");
    EXPECT_FALSE(facts.sysctlString("hw.nosuchname"));
    // The kernel release is cut at its first dash: "6.1.0-18-amd64" gives "6.1.0".
    EXPECT_EQ(facts.osVersion(), "6.1.0");
    EXPECT_EQ(facts.powerSourceType(), "Battery Power");
    auto sources = facts.powerSources();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ((*sources)[0].powerSourceState, "Battery Power");
    EXPECT_EQ((*sources)[0].currentCapacity, 57);
    EXPECT_EQ((*sources)[0].currentMA, 1250);
    EXPECT_EQ((*sources)[0].voltageMV, 11900);
    EXPECT_EQ(facts.lidClosed(), true);
    EXPECT_EQ(facts.thermalState(), 1);
    EXPECT_EQ(facts.gpuUtilizationPercent(), 23);
    EXPECT_GT(facts.activeProcessorCount(), 0);
}

TEST_F(LinuxSystemFactsTest, WhatTheMachineDoesNotHaveIsAbsent) {
    LinuxSystemFacts facts(temp.path());
    EXPECT_FALSE(facts.sysctlString("hw.model"));
    EXPECT_FALSE(facts.powerSources());
    EXPECT_FALSE(facts.powerSourceType());
    EXPECT_FALSE(facts.lidClosed());
    EXPECT_FALSE(facts.gpuUtilizationPercent());
    // The thermal state has no empty form here; -1 stands for unknown.
    EXPECT_EQ(facts.thermalState(), -1);
    EXPECT_FALSE(facts.lowPowerMode());
    EXPECT_FALSE(facts.distribution());
}

// The distribution from os-release: its pretty name, else its name and version; /etc first.
TEST_F(LinuxSystemFactsTest, TheDistributionFromOsRelease) {
    // Built before any file exists, so distribution() has to look at the files when it is called
    // and not keep an answer from construction.
    LinuxSystemFacts facts(temp.path());
    write("usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION='13 (trixie)'\nID=debian\n");
    EXPECT_EQ(facts.distribution(), "Debian GNU/Linux 13 (trixie)");
    write("etc/os-release", "# comment\nPRETTY_NAME=\"Fedora Linux 41 (Workstation Edition)\"\n");
    EXPECT_EQ(facts.distribution(), "Fedora Linux 41 (Workstation Edition)");
    // An /etc file without a name ends the search: the Debian file under usr/lib is still there
    // but is not used.
    write("etc/os-release", "ID=arch\n");
    EXPECT_FALSE(facts.distribution());
}

}  // namespace
}  // namespace duvela::platform
