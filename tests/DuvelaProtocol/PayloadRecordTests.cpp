/*
 * Checks how the records inside control messages are read from and written to JSON, and which
 * closing message suits a given feature list. Decoding tests wrap literal JSON in the message
 * envelope, run it through `ControlMessage::decode` and compare the typed payload that comes out.
 * Records differ in strictness: some fail as a whole on one mistyped member, others drop that
 * member and keep the rest, and the tests pin that choice record by record. Encoding tests go from
 * a struct to JSON and compare parsed values, so key order plays no part.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "DuvelaProtocol/ControlMessage.h"

namespace duvela {
namespace {

// Folds the decode result into an optional. The error is dropped on the way, so tests built on
// this see that decoding failed but not why; the table test further down calls `decode` itself to
// print the error text.
std::optional<ControlMessage> decoded(const std::string& text) {
    auto m = ControlMessage::decode(text);
    if (!m) return std::nullopt;
    return *m;
}

// {"<kind>":{"_0":<record>}}
std::string wrap(std::string_view kind, std::string_view record) {
    // Doubled braces are fmt's escape for a literal brace, so the four closing ones after the last
    // placeholder print as two. Kind `pause` with record `{}` gives `{"pause":{"_0":{}}}`. The
    // record is pasted in as it stands, which lets a test pass arrays, bare strings or mistyped
    // members.
    return fmt::format(R"({{"{}":{{"_0":{}}}}})", kind, record);
}

// Sends one record through the whole message path and returns its payload by value, so the result
// outlives the local message. Empty means that `decode` refused the message. The caller has to
// pair `kind` with the matching `T`.
template <class T>
std::optional<T> record(std::string_view kind, std::string_view json) {
    auto m = decoded(wrap(kind, json));
    if (!m) return std::nullopt;
    return m->payload<T>();
}

TEST(StreamConfigMessage, DecodingToleratesEverythingButTheFiveNumbers) {
    // Has no braces of its own because `config` adds them after appending `extra`. A non-empty
    // `extra` must therefore start with a comma.
    const std::string base = R"("sessionID":7,"width":100,"height":50,"fps":60,"udpPort":47123)";
    auto config = [&](std::string_view extra) {
        return record<StreamConfigMessage>("streamConfig", fmt::format("{{{}{}}}", base, extra));
    };

    // A codec that is recognised leaves `unknownCodec` empty, so that member also tells a real
    // `hevc` from the fallback one below.
    auto named = config(R"(,"codec":"h264")");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->codec, VideoCodecName::h264);
    EXPECT_FALSE(named->unknownCodec);

    // An unrecognised name does not fail the record: `codec` falls back to `hevc` and the name is
    // kept in `unknownCodec`. A codec that is mistyped or absent has no name to keep and is
    // recorded as "?". An `unknownCodec` member sent on the wire is ignored when the codec itself
    // is known.
    EXPECT_EQ(config(R"(,"codec":"av1")")->unknownCodec, "av1");
    EXPECT_EQ(config(R"(,"codec":"av1")")->codec, VideoCodecName::hevc);
    EXPECT_EQ(config(R"(,"codec":5)")->unknownCodec, "?");
    EXPECT_EQ(config("")->unknownCodec, "?");
    EXPECT_FALSE(config(R"(,"codec":"hevc","unknownCodec":"x")")->unknownCodec);

    // Each optional member here is unreadable in its own way: an unknown name, a version above
    // 255, numbers where strings belong, a tag without all its members, text that is not base64.
    // Equality with the plain `hevc` record proves that all of them ended up absent and that none
    // disturbed a neighbour.
    auto degraded = config(
        R"(,"codec":"hevc","macSide":"north","protocolVersion":300,"features":[1,2],)"
        R"("tag":{"originX":1,"originY":2},"macProof":"not base64","hosts":"a","directConnect":1)");
    ASSERT_TRUE(degraded);
    EXPECT_EQ(*degraded, *config(R"(,"codec":"hevc")"));
    EXPECT_FALSE(degraded->protocolVersion);

    // The required numbers get no such leniency. In order: `udpPort` missing, a negative session,
    // a session of 2^32 that is one past 32 bits, a fractional width, and a port one past 65535.
    for (const char* bad : {R"({"sessionID":7,"width":100,"height":50,"fps":60})",
                            R"({"sessionID":-1,"width":100,"height":50,"fps":60,"udpPort":1})",
                            R"({"sessionID":4294967296,"width":1,"height":5,"fps":6,"udpPort":1})",
                            R"({"sessionID":1,"width":1.5,"height":5,"fps":6,"udpPort":1})",
                            R"({"sessionID":1,"width":1,"height":5,"fps":6,"udpPort":65536})"})
        EXPECT_FALSE(record<StreamConfigMessage>("streamConfig", bad)) << bad;
}

TEST(StreamConfigMessage, MadeWithTheVersionsAndNothingElse) {
    // The arguments run session, codec, width, height, fps, port. The distinct values make a
    // swapped pair show up in the JSON comparison below.
    const auto made = StreamConfigMessage::make(9, VideoCodecName::hevc, 1920, 1080, 60, 47123);
    const auto text = ControlMessage::streamConfig(made).encode().value();
    // Parsing the text again makes the comparison one of objects, so a member written in addition
    // to the expected ones fails the test just as a missing one does.
    const auto json = nlohmann::json::parse(text)["streamConfig"]["_0"];
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"sessionID":9,"codec":"hevc","width":1920,"height":1080,"fps":60,)"
                        R"("udpPort":47123,"protocolVersion":1,"minReceiverVersion":1})"));
    // Decoding never fills in what `make` sets.
    auto bare = made;
    // With both versions cleared the encoder leaves them out, so the round trip has to bring them
    // back empty. A decoder that supplied 1 as a default would hide a sender that states no
    // version.
    bare.protocolVersion.reset();
    bare.minReceiverVersion.reset();
    EXPECT_EQ(record<StreamConfigMessage>(
                  "streamConfig",
                  ControlMessage::streamConfig(bare).encodeJSON()["streamConfig"]["_0"].dump()),
              bare);
}

TEST(HelloMessage, RequiresVersionAndNameAndRejectsMistypedMembers) {
    auto hello = record<HelloMessage>("hello", R"({"protocolVersion":1,"clientName":"A"})");
    ASSERT_TRUE(hello);
    // Comparing the whole struct also checks that members absent from the JSON stay empty, which
    // separate checks on the two required ones would miss.
    EXPECT_EQ(*hello, (HelloMessage{.protocolVersion = 1,
                                    .clientName = "A",
                                    .deviceModel = {},
                                    .systemVersion = {},
                                    .features = {},
                                    .route = {},
                                    .deviceID = {},
                                    .deviceProof = {},
                                    .appVersion = {}}));
    // Base64 "AAEC" holds the bytes 0, 1, 2 and "/w==" holds the single byte 255, so this covers
    // both a full group and a padded one.
    EXPECT_EQ(record<HelloMessage>(
                  "hello", R"({"protocolVersion":1,"clientName":"A","deviceProof":"AAEC/w=="})")
                  ->deviceProof,
              (Bytes{0, 1, 2, 255}));
    // An explicit null counts as an absent member, not as a mistyped one, even in this strict
    // record.
    EXPECT_TRUE(record<HelloMessage>(
        "hello", R"({"protocolVersion":1,"clientName":"A","deviceModel":null})"));
    // In order: a version that does not fit eight bits, a missing name, a list with one element
    // that is not a string, base64 one padding character short, and a number where a string
    // belongs. The optional members refuse the whole record too, unlike those of the stream
    // configuration.
    for (const char* bad :
         {R"({"protocolVersion":256,"clientName":"A"})", R"({"protocolVersion":1})",
          R"({"protocolVersion":1,"clientName":"A","features":["a",1]})",
          R"({"protocolVersion":1,"clientName":"A","deviceProof":"AAEC/w="})",
          R"({"protocolVersion":1,"clientName":"A","route":7})"})
        EXPECT_FALSE(record<HelloMessage>("hello", bad)) << bad;
}

// Which records decode strictly and which turn an unreadable member into an absent one.
TEST(PayloadRecords, StrictAndTolerantDecoding) {
    // One row of the table. `check` looks at the decoded message and runs only when decoding
    // succeeded, so rows that expect a refusal leave it null.
    struct Case {
        const char* kind;
        const char* record;
        bool decodes;
        std::function<bool(const ControlMessage&)> check = nullptr;
    };
    const Case cases[] = {
        // Geometry: four members tolerant, the rest strict.
        {"displayGeometry",
         R"({"revision":1,"usableWidthPx":10,"usableHeightPx":20,"scale":2,)"
         R"("posture":"folded","layout":7,"divisions":[{"x":1}],"textSize":"huge"})",
         true,
         [](const ControlMessage& m) {
             // The four tolerant members were sent mistyped or with unknown values and must be
             // absent. Testing `scale` as well shows that the readable members beside them
             // survived.
             const auto& g = m.payload<DisplayGeometryMessage>();
             return !g.posture && !g.layout && !g.divisions && !g.textSize && g.scale == 2;
         }},
        {"displayGeometry",
         R"({"revision":1,"usableWidthPx":10,"usableHeightPx":20,"scale":2,"hingeAngleDeg":"90"})",
         false},
        {"displayGeometry", R"({"revision":1,"usableWidthPx":10,"usableHeightPx":20})", false},
        // Session settings: every member tolerant.
        {"sessionSettings", R"({"textSize":"huge","quality":"high","hiDPI":"yes"})", true,
         [](const ControlMessage& m) {
             // Only `quality` was readable, so the result must equal a default record with that
             // one member set. Comparing whole records catches a bad value leaking into any other
             // member.
             const auto& s = m.payload<SessionSettingsMessage>();
             SessionSettingsMessage expected;
             expected.quality = StreamQuality::high;
             return s == expected;
         }},
        {"sessionSettings", R"({})", true,
         [](const ControlMessage& m) {
             // An object without members is a valid record here and equals the default one.
             // Tolerance stops at the container: the array in the next row is refused.
             return m.payload<SessionSettingsMessage>() == SessionSettingsMessage{};
         }},
        {"sessionSettings", R"([])", false},
        // Keyboard input: tolerant; "returnKey" is no wire value.
        {"keyboard", R"({"key":"returnKey","id":-1,"text":5})", true,
         [](const ControlMessage& m) {
             // The enumerator is called `returnKey` but its wire text is "return", so the C++ name
             // is dropped as unknown. The negative id and the numeric text go the same way, which
             // leaves a default record.
             return m.payload<KeyboardInputMessage>() == KeyboardInputMessage{};
         }},
        {"keyboard", R"({"key":"return","id":4294967295})", true,
         [](const ControlMessage& m) {
             // 4294967295 is the largest id that fits 32 bits. In the next row the id is one
             // higher and is dropped, while the record still decodes.
             const auto& k = m.payload<KeyboardInputMessage>();
             return k.key == KeyboardInputMessage::Key::returnKey && k.id == 4294967295u;
         }},
        {"keyboard", R"({"id":4294967296})", true,
         [](const ControlMessage& m) { return !m.payload<KeyboardInputMessage>().id; }},
        {"keyboard", R"("text")", false},
        {"keyboardResult", R"({"id":3})", false},
        {"keyboardResult", R"({"outcome":"posted","postedUnits":"3"})", false},
        {"keyboardResult", R"({"outcome":"somethingNew"})", true},
        {"keyboardTarget", R"({"open":"yes"})", false},
        {"keyboardTarget", R"({})", true},
        // Pointer: strict.
        {"pointer", R"({"kind":"click","x":0.5,"y":0.5})", true},
        {"pointer", R"({"kind":"tap","x":0.5,"y":0.5})", false},
        {"pointer", R"({"kind":"click","x":0.5})", false},
        {"pointer", R"({"kind":"scroll","x":0,"y":0,"phase":"done"})", false},
        {"pointer", R"({"kind":"scroll","x":0,"y":0,"dx":"1"})", false},
        {"pointer", R"({"kind":"scroll","x":0,"y":0,"dx":null})", true},
        {"pointerResult", R"({"count":1})", false},
        {"pointerResult", R"({"outcome":"layout_changing"})", true},
        // Session control: strict.
        {"disconnect", R"({})", false},
        {"pause", R"({"paused":false})", false},
        {"pause", R"({"paused":0,"reason":""})", false},
        {"controlEcho", R"({"seq":4294967296})", false},
        {"controlEcho", R"({"seq":-1})", false},
        // Receiver feedback: strict.
        {"receiverStats", R"({"decodedFrames":1,"lostFrames":0})", true},
        {"receiverStats", R"({"decodedFrames":1,"lostFrames":0,"cpuPct":"3"})", false},
        {"receiverStats", R"({"decodedFrames":1,"lostFrames":0,"echo":4294967296})", false},
        {"receiverStats", R"({"decodedFrames":1})", false},
        {"frameReports", R"([{"seq":-1,"key":true}])", false},
        {"frameReports", R"([{"seq":1}])", false},
        {"receiverEvent", R"({"ms":1})", false},
        // Pairing: strict, with widths checked.
        {"pairRequest", R"({"protocolVersion":1,"clientName":"A","features":null})", true},
        {"pairRequest", R"({"protocolVersion":-1,"clientName":"A"})", false},
        {"pairRequest", R"({"protocolVersion":1})", false},
        {"pairRequest", R"({"protocolVersion":1,"clientName":"A","features":"linkKey"})", false},
        {"pairGrant",
         R"({"macID":"m","name":"n","key":"","deviceID":"d","deviceSecret":"",)"
         R"("port":70000,"hosts":[]})",
         false},
        {"pairGrant", R"({"macID":"m","name":"n","key":"","deviceID":"d","port":1,"hosts":[]})",
         false},
        {"macProblemMark", R"({"code":"ab"})", true},
        {"macProblemMark", R"({"code":1})", false},
    };
    // Decodes directly instead of through `record`, because the payload type differs from row to
    // row and the error text is wanted in the failure message.
    for (const auto& c : cases) {
        const auto text = wrap(c.kind, c.record);
        auto m = ControlMessage::decode(text);
        // `error()` is read only when there is no message. The text goes into the output because
        // all rows share this one assertion.
        EXPECT_EQ(m.has_value(), c.decodes) << text << (m ? "" : ": " + m.error().text);
        // A row that decoded against expectation was already reported above, so the check needs no
        // `else`.
        if (m && c.check) {
            EXPECT_TRUE(c.check(*m)) << text;
        }
    }
}

TEST(PayloadRecords, OptionalMembersAreLeftOutAndBytesArePaddedBase64) {
    PointerEventMessage tap;
    tap.kind = PointerEventMessage::Kind::secondaryClick;
    tap.x = 0.5;
    tap.y = 0.25;
    // `dx`, `dy` or `phase` written as null would make the objects differ, so this pins that unset
    // members are left out altogether.
    EXPECT_EQ(tap.encodeJSON(),
              nlohmann::json::parse(R"({"kind":"secondaryClick","x":0.5,"y":0.25})"));
    // The log name is in snake case and differs from the wire name "secondaryClick" above; the two
    // must not be used for each other.
    EXPECT_EQ(logName(tap.kind), "secondary_click");
    EXPECT_EQ(logName(PointerEventMessage::Kind::click), "click");

    EXPECT_EQ(KeyboardInputMessage::pressing(KeyboardInputMessage::Key::returnKey).encodeJSON(),
              nlohmann::json::parse(R"({"key":"return"})"));

    PairGrantMessage grant{.macID = "m",
                           .name = "n",
                           .key = Bytes(32, 1),
                           .deviceID = "d",
                           .deviceSecret = Bytes(32, 2),
                           .port = 47123,
                           .hosts = {},
                           .linkKey = std::nullopt};
    const auto json = grant.encodeJSON();
    EXPECT_FALSE(json.contains("linkKey"));
    // 32 bytes are ten groups of three and two bytes over: 10 * 4 + 4 = 44 characters, the last of
    // them one "=" of padding.
    EXPECT_EQ(json["key"].get<std::string>().size(), 44u);
    EXPECT_EQ(json["key"].get<std::string>().back(), '=');
}

// The reason sent depends on what the phone says it understands. Without a feature list the answer
// is `bye`. With `macDisconnect` alone, `macStopped` goes out as it is, removal and failed
// verification are both reported as `deviceRemoved`, and a relaunch becomes `bye`. A reason with a
// feature of its own is sent unchanged once that feature is listed.
TEST(DisconnectMessage, ClosingMessageFollowsThePhonesFeatures) {
    using Features = std::optional<std::vector<std::string>>;
    auto disconnect = [](std::string_view reason) {
        return ControlMessage::disconnect({.reason = std::string(reason)});
    };
    const Features both =
        std::vector<std::string>{"macDisconnect", "macRemoved", "deviceNotVerified", "macRelaunch"};
    const Features plain = std::vector<std::string>{"macDisconnect"};
    // An empty optional, meaning that no list was given at all, which is not the same as a list
    // without entries.
    const Features none;
    struct Case {
        std::string_view reason;
        // A reference, so the lists declared above have to outlive the table.
        const Features& features;
        ControlMessage expected;
    };
    const Case cases[] = {
        {DisconnectMessage::macStopped, plain, disconnect(DisconnectMessage::macStopped)},
        {DisconnectMessage::macStopped, none, ControlMessage::bye()},
        {DisconnectMessage::macRemoved, both, disconnect(DisconnectMessage::macRemoved)},
        {DisconnectMessage::macRemoved, plain, disconnect(DisconnectMessage::deviceRemoved)},
        {DisconnectMessage::macRemoved, none, ControlMessage::bye()},
        {DisconnectMessage::deviceNotVerified, both,
         disconnect(DisconnectMessage::deviceNotVerified)},
        {DisconnectMessage::deviceNotVerified, plain, disconnect(DisconnectMessage::deviceRemoved)},
        {DisconnectMessage::macRelaunch, both, disconnect(DisconnectMessage::macRelaunch)},
        {DisconnectMessage::macRelaunch, plain, ControlMessage::bye()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(closingMessage(c.reason, c.features), c.expected) << c.reason;
}

}  // namespace
}  // namespace duvela
