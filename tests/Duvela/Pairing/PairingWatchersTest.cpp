// The pairing's own tasks on the virtual clock, the QR code read back by a real decoder, and the
// pairing side of the engine's changes.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/Duvela/Pairing/PairingFlowRig.h"
#include "tests/support/CommandOutput.h"

namespace duvela {
namespace {

using testing::key32;
using testing::PairingRig;
using testing::phone;

// The virtual clock counts in nanoseconds.
constexpr std::uint64_t seconds = 1'000'000'000;

// Launched, accepting, the window open with its listener ready on loopback.
PairingFlow& pairingOpen(PairingRig& rig) {
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    auto& flow = rig.make();
    rig.launch();
    rig.model->set(&ModelState::addresses,
                   std::vector<LocalAddress>{{"lo", "127.0.0.1", 0, LocalAddress::Kind::wired}});
    // Port 0 lets the system choose a free port, so the listener does not depend on a fixed one
    // being available.
    rig.model->set(&ModelState::pairingListenPort, std::uint16_t{0});
    // Accepting has to be on and settled before the screen opens, because the server starts only
    // when both hold.
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    flow.openPairingScreen("window");
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a reference.
    EXPECT_TRUE(rig.until([&] { return rig.model->state().pairingPort.has_value(); }));
    return flow;
}

TEST(PairingWatchers, AHiddenWindowClosesThePairingWithinFifteenSeconds) {
    PairingRig rig;
    auto& flow = pairingOpen(rig);
    rig.windowShown = false;
    // The two steps pin the limit from both sides: the server still runs at 14 s and is gone at 15
    // s.
    rig.main->advance(14 * seconds);
    EXPECT_TRUE(flow.pairingServerRunning());
    rig.main->advance(1 * seconds);
    EXPECT_EQ(rig.lines("pairing_closed_unnoticed").size(), 1u);
    EXPECT_TRUE(rig.model->state().pairingScreens.viewers.empty());
    EXPECT_FALSE(flow.pairingServerRunning());
    EXPECT_FALSE(rig.model->state().pairingToken);
}

TEST(PairingWatchers, AVisiblePairingExpiresAfterTenMinutes) {
    PairingRig rig;
    auto& flow = pairingOpen(rig);
    // 599 s and then 1 s make the 600 s of the lifetime, with the server still running one second
    // before the end.
    rig.main->advance(599 * seconds);
    EXPECT_TRUE(flow.pairingServerRunning());
    rig.main->advance(1 * seconds);
    const auto expired = rig.lines("pairing_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]["reason"], "lifetime");
    EXPECT_TRUE(rig.model->state().pairingScreens.expired);
    EXPECT_FALSE(flow.pairingServerRunning());

    // Renewing starts the server again at once, without the window being opened a second time.
    flow.renewExpiredPairing();
    EXPECT_TRUE(flow.pairingServerRunning());
    flow.stopPairingServer();
}

TEST(PairingWatchers, TheCodeHidesSixtySecondsAfterTheLastRevealAndTheTokenThenRotates) {
    PairingRig rig;
    auto& flow = pairingOpen(rig);
    // The second reveal, at 30 s, moves the deadline from 60 s to 90 s. The code is therefore
    // still visible at 60 s and hidden at 90 s.
    flow.revealPairingQR();
    rig.main->advance(30 * seconds);
    flow.revealPairingQR();
    rig.main->advance(30 * seconds);
    EXPECT_TRUE(flow.pairingQRVisible());
    rig.main->advance(30 * seconds);
    EXPECT_FALSE(flow.pairingQRVisible());
    EXPECT_EQ(rig.lines("pairing_qr_hidden").at(0)["reason"], "timeout");

    // A grant under way holds the rotation back; it goes ahead at the next attempt after.
    const auto token = rig.model->state().pairingToken;
    // The grant is put straight into the model, since its mere presence in the map is what blocks
    // the rotation.
    rig.model->set(&ModelState::pendingGrants,
                   std::map<std::string, PendingGrant>{{"X", PendingGrant{"iPhone", false}}});
    rig.main->advance(30 * seconds);
    EXPECT_EQ(rig.model->state().pairingToken, token);
    rig.model->set(&ModelState::pendingGrants, std::map<std::string, PendingGrant>{});
    rig.main->advance(15 * seconds);
    EXPECT_EQ(rig.lines("pairing_token_refreshed").at(0)["after"], "hidden");
    EXPECT_NE(rig.model->state().pairingToken, token);
    // The inequality above would also hold for an empty token, so this makes sure that a new one
    // took its place.
    EXPECT_TRUE(rig.model->state().pairingToken);
    flow.stopPairingServer();
}

// Writes the code as a PNG with a light margin a scanner wants, through ImageMagick.
std::string decodeWithZbar(const PairingQRImage& image, const std::filesystem::path& folder) {
    // The margin is four modules wide, the quiet zone the QR standard asks for, and a module
    // measures scale pixels.
    const int margin = 4 * image.scale;
    const int side = image.side + 2 * margin;
    const auto pgm = folder / "pairing-qr.pgm";
    const auto png = folder / "pairing-qr.png";
    {
        // The stream has a block of its own so that the file is flushed and closed before convert
        // reads it.
        std::ofstream out(pgm, std::ios::binary);
        // This is the header of a binary PGM: width, height and the highest grey value, followed
        // by one byte for each pixel, row by row.
        out << "P5\n" << side << " " << side << "\n255\n";
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int ix = x - margin;
                const int iy = y - margin;
                // The range test comes first and short-circuits, so isDark is never asked about a
                // pixel in the margin, where ix or iy is negative or past the side.
                const bool inside = ix >= 0 && iy >= 0 && ix < image.side && iy < image.side;
                out.put(static_cast<char>(inside && image.isDark(ix, iy) ? 0 : 255));
            }
    }
    // The marker strings cannot equal a ticket URL, so a failed conversion or an undecoded image
    // shows up in the comparison with its cause.
    if (!testing::commandOutput({"convert", pgm.string(), png.string()})) return "<convert failed>";
    return testing::commandOutput({"zbarimg", "--raw", "-q", png.string()}).value_or("<no code>");
}

TEST(PairingQRCode, TheImageDecodesToTheTicketURL) {
    PairingRig rig;
    auto& flow = pairingOpen(rig);
    const auto image = flow.pairingQRImage(188);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->scale, PairingQRImage::scaleFor(188, image->modules));
    // The side is a whole number of pixels per module, so it follows from the scale and need not
    // equal a multiple of the 188 asked for.
    EXPECT_EQ(image->side, image->modules * image->scale);
    // zbarimg ends its output with a newline, which the URL does not have, so trailing newlines
    // are stripped before the comparison.
    std::string decoded = decodeWithZbar(*image, rig.temp.path());
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, flow.currentPairingTicket()->url());
    EXPECT_TRUE(flow.hasPairingURL());
    flow.stopPairingServer();
    EXPECT_FALSE(flow.pairingQRImage(188));
    EXPECT_FALSE(flow.hasPairingURL());
}

TEST(PairingQRCode, ScaleAndAddressNote) {
    // The values fit twice the size divided by the modules, rounded down and at least 1: 376 / 37
    // gives 10, 20 / 37 gives 0 and is raised to 1, and 720 / 29 gives 24.
    EXPECT_EQ(PairingQRImage::scaleFor(188, 37), 10);
    EXPECT_EQ(PairingQRImage::scaleFor(10, 37), 1);
    EXPECT_EQ(PairingQRImage::scaleFor(360, 29), 24);

    struct Case {
        std::vector<std::string> hosts;
        bool notPrivate;
    };
    // No address at all raises no note, and one private address in second place is enough to avoid
    // it. In the last case the private address comes fifth, and the note appears all the same.
    const Case cases[] = {
        {{}, false},
        {{"203.0.113.5"}, true},
        {{"203.0.113.5", "192.168.1.4"}, false},
        {{"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "10.0.0.5"}, true},
    };
    for (const auto& c : cases) {
        PairingRig rig;
        auto& flow = rig.make();
        std::vector<LocalAddress> addresses;
        for (const auto& host : c.hosts)
            addresses.push_back({"en0", host, 0, LocalAddress::Kind::wifi});
        // The flow is not launched here: the note is worked out from the model's addresses alone.
        rig.model->set(&ModelState::addresses, addresses);
        EXPECT_EQ(flow.pairingAddressNotPrivate(), c.notPrivate)
            << ::testing::PrintToString(c.hosts);
    }
    // In a demo the name passed to make decides whether the code is visible, with no call to
    // reveal it.
    PairingRig demo;
    EXPECT_FALSE(demo.make("pairing-hidden").pairingQRVisible());
    PairingRig shown;
    EXPECT_TRUE(shown.make("pairing").pairingQRVisible());
}

ReceiverPeer streamingPeer(std::string id, std::string name, std::vector<std::string> features) {
    ReceiverPeer peer(std::move(name), "iPhone18,1", "27.2", "-", std::nullopt,
                      ConnectionRoute::wifi);
    peer.deviceID = std::move(id);
    peer.features = std::move(features);
    peer.appVersion = "3.1";
    return peer;
}

TEST(PairingEngineEvents, AStreamingPhoneIsSeenNamedCountedAndCompletesItsReplacement) {
    PairingRig rig;
    (void)rig.store->set(PairingRegistry::formatKey, 2);
    auto added = phone("NEW");
    // The replacement is read from the stored list, so it can still be completed after a restart,
    // once NEW streams.
    added.replaces = "OLD";
    rig.storeList({phone("OLD"), added, phone("OTHER")});
    for (const char* id : {"OLD", "NEW", "OTHER"})
        rig.fake->items[std::string("device:") + id] = key32(1);
    auto& flow = rig.make();
    rig.launch();
    using Phase = MacAppModel::Phase;

    // Through the model's own engine-change handling, as the application wires it.
    rig.model->pairingEngineChanged = [&flow](const Phase& previous) {
        flow.engineChanged(previous);
    };
    rig.model->startAccepting(true, "macStopped");
    rig.main->runUntilIdle();
    const auto stream = [&](const Phase& phase) {
        // The engine is looked up at each call, so the latest one is driven even if another was
        // made in between.
        auto& engine = *rig.engines.back();
        // The device ID and the phase are both in place before the notification, because the
        // handler reads them when it runs.
        engine.mutableState().receiverDeviceID = phase.peer()->deviceID;
        engine.setPhase(phase);
        engine.notifyChanged();
        rig.main->runUntilIdle();
    };
    // The name has 40 characters and is cut to 32. The linkKey feature is what puts the phone on
    // the list of link key devices.
    stream(Phase::streaming(streamingPeer("NEW", std::string(40, 'n'), {"linkKey"})));
    EXPECT_EQ(rig.ids(), (std::vector<std::string>{"NEW", "OTHER"}));
    EXPECT_EQ(rig.lines("pairing_device_replaced").at(0)["device"], "OLD");
    const auto& seen = rig.model->state().devices[0];
    EXPECT_EQ(seen.name, std::string(32, 'n'));
    EXPECT_EQ(seen.appVersion, "3.1");
    EXPECT_EQ(rig.store->boolean("hasPairedOnce"), true);
    EXPECT_EQ(rig.store->strings(PairingFlow::linkKeyDevicesKey), std::vector<std::string>{"NEW"});
    // OLD has left and NEW has its own key, so OTHER is the one phone still counted as shared.
    EXPECT_EQ(rig.lines("link_key_device").at(0)["remaining_shared"], 1);

    // The same phone again within a minute: nothing is rewritten or logged twice.
    const auto list = rig.store->data(PairingRegistry::listKey);
    // 59 s is still inside the minute, so the stored bytes must be identical. The next step
    // completes 60 s, and the new name is then taken up.
    rig.main->advance(59 * seconds);
    stream(Phase::streaming(streamingPeer("NEW", std::string(40, 'n'), {"linkKey"})));
    EXPECT_EQ(rig.store->data(PairingRegistry::listKey), list);
    EXPECT_EQ(rig.lines("link_key_device").size(), 1u);
    rig.main->advance(1 * seconds);
    // A name made of spaces counts as none and falls back to the general one.
    stream(Phase::streaming(streamingPeer("NEW", "  ", {})));
    EXPECT_EQ(rig.model->state().devices[0].name, "iPhone");
}

}  // namespace
}  // namespace duvela
