/*
 * Builds a fixed list of 24 control messages, each made by a different ControlMessage factory. The
 * larger payloads are filled in first as local values, and the short ones are written directly in
 * the returned list. Every value is a constant, so two calls build the same list. Many values sit
 * at the edge of a type or differ between similar fields, so that a value cut short or put in the
 * wrong field can be noticed.
 */
#include "tests/support/ControlMessageSamples.h"

namespace duvela::testing {

std::vector<ControlMessage> everyKindOfControlMessage() {
    // Shared by the hello, the stream configuration and the pair request. The byte 0xA5 is above
    // 0x7F, so it is not ASCII and would turn negative as a signed char.
    const Bytes proof(32, 0xA5);

    // Designated initializers must keep the order in which the struct declares its members. The
    // escape in the name is one character outside ASCII, three bytes in UTF-8.
    HelloMessage hello{.protocolVersion = 1,
                       .clientName = "Phone \u3042",
                       .deviceModel = "Phone15,2",
                       .systemVersion = "17.4",
                       .features = std::vector<std::string>{"pointerInput", "keyboardResult"},
                       .route = "wifi",
                       .deviceID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                       .deviceProof = proof,
                       .appVersion = "1.4.2 (57)"};

    // 4'000'000'001 fits an unsigned 32-bit integer but is above the signed maximum of
    // 2'147'483'647, so a detour through a signed int would change it.
    auto config = StreamConfigMessage::make(4'000'000'001u, VideoCodecName::h264, 2360, 1640, 120,
                                            47123, FrameTag::Placement{8, 16, 4});
    config.features = std::vector<std::string>{"macProof", "sessionSettings"};
    config.macSide = MacSide::right;
    config.hosts = std::vector<std::string>{"192.168.1.5", "fe80::1"};
    config.name = "Studio";
    config.macProof = proof;
    config.appVersion = "2.0 (100)";
    config.directConnect = true;
    config.rebuiltAfterLinger = true;

    ReceiverStatsMessage stats;
    stats.decodedFrames = 600;
    stats.lostFrames = 2;
    // 23.5 and 41.25 are exact in binary, while 3.1 below is not and needs enough digits to come
    // back as the same double.
    stats.latencyP50Ms = 23.5;
    stats.latencyP95Ms = 41.25;
    stats.clockRttMinMs = 3.1;
    stats.nacksSent = 4;
    stats.bytes = 12'345'678;
    stats.recoveryMs = std::vector<double>{12.5, 30.0};
    stats.thermal = "nominal";
    stats.windowMs = 1000;
    stats.displayedFrames = 598;
    stats.displayDropped = 3;
    stats.displayDelayMs = 1234.5;
    stats.cpuPct = 31.2;
    stats.batteryLevel = 0.55;
    stats.batteryCharging = false;
    stats.lowPowerMode = false;
    stats.decodeP95Ms = 6.75;
    // The largest unsigned 32-bit value, 2^32 - 1; controlEcho in the list below carries the same
    // number.
    stats.echo = 4'294'967'295u;

    // The first report sets the timings as well. Its decodedSenderNs is 2^64 - 1, which a double
    // cannot hold: it would round to 2^64. The three stage times add up to 24.5 ms and match
    // neither latency, so the figures are independent samples.
    std::vector<FrameReport> reports{
        {.seq = 41,
         .key = true,
         .tag = 7,
         .latencyMs = 30.5,
         .latencyFromCallbackMs = 22.0,
         .decodedSenderNs = 18'446'744'073'709'551'615ull,
         .captureToEncodedMs = 8.5,
         .encodedToReceivedMs = 12.0,
         .receivedToDecodedMs = 4.0},
    };
    // The second report sets only `seq`, one after the first, and leaves the other members at
    // their defaults.
    reports.emplace_back();
    reports.back().seq = 42;

    DisplayGeometryMessage geometry;
    geometry.revision = 3;
    geometry.usableWidthPx = 2360;
    geometry.usableHeightPx = 1640;
    geometry.scale = 2.0;
    geometry.screenWidthPx = 2360;
    geometry.screenHeightPx = 1640;
    geometry.posture = FoldPosture::partiallyOpen;
    geometry.hingeAngleDeg = 95.5;
    geometry.layout = FoldLayoutKind::top;
    geometry.divisions = std::vector<RectValue>{{0, 990, 1000, 20}};
    // Differs from the text size in the session settings below, so the two messages cannot be
    // mistaken for each other by this value.
    geometry.textSize = TextSizePreference::spacious;

    SessionSettingsMessage settings;
    settings.textSize = TextSizePreference::large;
    settings.quality = StreamQuality::high;
    settings.macSide = MacSide::left;
    // 1180 x 820 doubled, as by the geometry's scale of 2.0, is the 2360 x 1640 of the stream
    // configuration; the "standard" entry below repeats the same mode as text.
    settings.modeWidthPt = 1180;
    settings.modeHeightPt = 820;
    settings.hiDPI = true;
    // std::map iterates in key order, "large" before "standard", whatever order the entries are
    // written in.
    settings.textSizeModes =
        std::map<std::string, std::string>{{"large", "1024x712"}, {"standard", "1180x820"}};
    settings.pointerInput = PointerInputState::needsPermission;
    settings.macBusy = false;
    settings.keyboardInput = true;
    settings.slowWiFi = false;
    settings.macWiFiCongested = true;
    settings.networkReduced = true;
    settings.highRate = false;
    settings.highRateOff = "macLowPower";

    PairRequestMessage request{.protocolVersion = 1,
                               .clientName = "Phone",
                               .deviceModel = "Phone15,2",
                               .systemVersion = "17.4",
                               .previousDeviceID = "0F8FAD5B-D9CB-469F-A165-70867728950E",
                               .previousProof = proof,
                               .features = std::vector<std::string>{"linkKey", "pairReceipt"}};

    // The key and the device secret have the same length but different fill bytes, so swapping
    // them would show.
    PairGrantMessage grant{.macID = "mac-1234",
                           .name = "Studio",
                           .key = Bytes(32, 0x11),
                           .deviceID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                           .deviceSecret = Bytes(32, 0x22),
                           .port = 47123,
                           .hosts = {"192.168.1.5"},
                           .linkKey = true};

    PointerEventMessage pointer;
    pointer.kind = PointerEventMessage::Kind::scroll;
    pointer.x = 0.25;
    pointer.y = 0.75;
    // One negative and one positive delta, so a lost sign or swapped axes would show.
    pointer.dx = -3.5;
    pointer.dy = 12.0;
    pointer.phase = PointerEventMessage::Phase::changed;
    pointer.frameWidth = 2360;
    pointer.frameHeight = 1640;
    pointer.returnsCursor = true;
    pointer.atCursor = false;
    pointer.applyStamp(InputStamp{123456.7, 2.5});

    // Five Japanese characters and seven ASCII ones: 12 characters, but 22 bytes in UTF-8, so a
    // length counted in the wrong unit differs.
    auto keyboard = KeyboardInputMessage::typing("こんにちは, world");
    // The keyboardResult in the list below carries the same id.
    keyboard.id = 77;
    keyboard.applyStamp(InputStamp{5000.1, 0.7});

    // Nothing here checks the list against the kinds that exist, so a new kind has to be added by
    // hand. bye, unpairDevice and wakeDisplay take no arguments.
    return {
        ControlMessage::hello(hello),
        ControlMessage::streamConfig(config),
        ControlMessage::keyframeRequest("decodeError"),
        ControlMessage::receiverStats(stats),
        ControlMessage::frameReports(reports),
        ControlMessage::receiverEvent({.name = "video_timeout", .ms = 1500.0, .detail = "udp"}),
        ControlMessage::displayGeometry(geometry),
        ControlMessage::bye(),
        ControlMessage::disconnect({.reason = std::string(DisconnectMessage::receiverUser)}),
        ControlMessage::sessionSettings(settings),
        ControlMessage::pause({.paused = true, .reason = std::string(PauseMessage::screensSleep)}),
        ControlMessage::pairRequest(request),
        ControlMessage::pairGrant(grant),
        ControlMessage::pairDeclined(std::string(PairDecline::ticketUsed)),
        ControlMessage::pointer(pointer),
        ControlMessage::keyboard(keyboard),
        ControlMessage::keyboardResult({.outcome = std::string(KeyboardResultMessage::interrupted),
                                        .id = 77,
                                        .postedUnits = 16}),
        ControlMessage::pointerResult(
            {.outcome = std::string(PointerResultMessage::layoutChanging), .count = 2}),
        ControlMessage::controlEcho({.seq = 4'294'967'295u}),
        ControlMessage::keyboardTarget({.open = true, .name = "Editor", .blocked = false}),
        ControlMessage::pairReceived("7C9E6679-7425-40DE-944B-E07FC1F90AE7"),
        ControlMessage::unpairDevice(),
        ControlMessage::wakeDisplay(),
        ControlMessage::macProblemMark({.code = "7KQ2"}),
    };
}

}  // namespace duvela::testing
