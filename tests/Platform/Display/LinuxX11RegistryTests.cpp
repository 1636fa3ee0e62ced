// The registry of virtual displays as it is stored on the root window, where any client of the
// session can write it: what it keeps, and what a malformed text reads as.

#include <gtest/gtest.h>

#include "Platform/Display/LinuxX11Registry.h"

namespace duvela::platform::x11 {
namespace {

TEST(LinuxX11Registry, KeepsEveryFieldThroughTheText) {
    Registry r;
    Entry e;
    e.id = 0x200001;
    e.name = "Duvela 1068x751";
    e.vendor = 31354;
    e.product = 259;
    e.serial = 3;
    e.maxPixelsWide = 2136;
    e.maxPixelsHigh = 1502;
    e.widthMillimeters = 246.6;
    e.heightMillimeters = 173.4;
    e.output = 77;
    e.modes = {{1068, 751, 2136, 1502, 60}, {534, 375, 1068, 750, 59.94}};
    e.current = 1;
    e.x = -1068;
    e.y = 75;
    r.entries = {e};
    r.stretch = Stretch{66, 99};
    auto back = decodeRegistry(encodeRegistry(r));
    ASSERT_EQ(back.entries.size(), 1u);
    const auto& b = back.entries[0];
    EXPECT_EQ(b.id, e.id);
    EXPECT_EQ(b.name, e.name);
    EXPECT_EQ(std::tie(b.vendor, b.product, b.serial, b.maxPixelsWide, b.maxPixelsHigh),
              std::tie(e.vendor, e.product, e.serial, e.maxPixelsWide, e.maxPixelsHigh));
    EXPECT_EQ(b.widthMillimeters, e.widthMillimeters);
    EXPECT_EQ(b.output, e.output);
    ASSERT_EQ(b.modes.size(), 2u);
    EXPECT_EQ(b.modes[1].pixelHeight, 750);
    EXPECT_EQ(b.modes[1].refreshRate, 59.94);
    EXPECT_EQ(std::tie(b.current, b.x, b.y), std::tie(e.current, e.x, e.y));
    ASSERT_TRUE(back.stretch);
    EXPECT_EQ(back.stretch->output, 66u);
    EXPECT_EQ(back.stretch->mode, 99u);
}

TEST(LinuxX11Registry, MalformedTextReadsAsFewerDisplays) {
    struct Case {
        const char* text;
        std::size_t entries;
        int current;  // of the first entry kept
    };
    const Case cases[] = {
        {"", 0, -1},
        {"not json", 0, -1},
        {"[1, 2]", 0, -1},
        {R"({"displays": 5})", 0, -1},
        {R"({"displays": [{"id": "text"}]})", 0, -1},
        {R"({"displays": [{"id": 0, "modes": []}]})", 0, -1},
        // A current mode past the list, and modes of the wrong shape, are dropped.
        {R"({"displays": [{"id": 5, "modes": [[1, 2, 3], [1, 1, 1, 1, 60]], "current": 1}]})", 1,
         -1},
        {R"({"displays": [{"id": 5, "modes": [[1, 1, 1, 1, 60]], "current": 0}],
             "stretch": "wide"})",
         1, 0},
    };
    for (const auto& c : cases) {
        auto r = decodeRegistry(c.text);
        ASSERT_EQ(r.entries.size(), c.entries) << c.text;
        if (c.entries) {
            EXPECT_EQ(r.entries[0].current, c.current) << c.text;
            EXPECT_EQ(r.entries[0].modes.size(), 1u) << c.text;
        }
        EXPECT_FALSE(r.stretch) << c.text;
    }
}

}  // namespace
}  // namespace duvela::platform::x11
