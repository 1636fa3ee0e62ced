/*
 * Tests the control channel from a message to its bytes and back. A message is encoded as a JSON
 * object with one key, framed behind a four-byte length, and fed to a stream decoder in pieces of
 * varying size. The decoder keeps unfinished bytes between feeds, so the order of the feeds
 * matters within a test. A body it cannot decode costs one frame, while a length over the limit
 * ends the stream for good.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DuvelaProtocol/ControlFraming.h"
#include "DuvelaProtocol/ControlStreamDecoder.h"
#include "tests/support/ControlMessageSamples.h"

namespace duvela {
namespace {

// Frames any text, valid message or not, so that tests can send broken bodies under a correct
// length. A body over the size limit makes value() throw.
Bytes frameOf(std::string_view body) {
    return ControlFraming::frame(body).value();
}

// Writes a length with no body behind it, highest byte first: 1'048'577 becomes 00 10 00 01.
Bytes lengthOnly(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The one accepted loss of a round trip: the codec text a decoder could not name.
ControlMessage withoutUnknownCodec(const ControlMessage& m) {
    // Other kinds pass through unchanged; the payload may be read as a stream configuration only
    // after this check.
    if (m.kind() != ControlMessage::Kind::streamConfig) return m;
    auto config = m.payload<StreamConfigMessage>();
    config.unknownCodec.reset();
    return ControlMessage::streamConfig(config);
}

TEST(ControlMessage, EveryKindSurvivesFramingInOnePieceAndByteByByte) {
    auto messages = testing::everyKindOfControlMessage();
    // The samples must hold one message per kind, in the order of the Kind values. The loop below
    // compares index with kind, and messages[1] is read as the stream configuration.
    ASSERT_EQ(messages.size(), ControlMessage::kindCount);
    // A stream configuration that carries a codec text it could not name loses only that text.
    auto config = messages[1].payload<StreamConfigMessage>();
    config.unknownCodec = "av1";
    messages.push_back(ControlMessage::streamConfig(config));

    Bytes stream;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The sample appended above sits at index kindCount and repeats an earlier kind, so it is
        // left out of this comparison.
        if (i < ControlMessage::kindCount) {
            EXPECT_EQ(static_cast<std::size_t>(messages[i].kind()), i);
        }
        auto framed = ControlFraming::encode(messages[i]);
        ASSERT_TRUE(framed.has_value()) << messages[i].kindName();
        stream.insert(stream.end(), framed->begin(), framed->end());
    }
    std::vector<ControlMessage> expected;
    for (const auto& m : messages) expected.push_back(withoutUnknownCodec(m));
    // Proves that the appended sample really carries something to lose; otherwise the comparison
    // with the decoded messages would say nothing about the codec text.
    EXPECT_NE(expected.back(), messages.back());

    ControlStreamDecoder whole;
    auto out = whole.feed(stream);
    EXPECT_EQ(out.messages, expected);
    EXPECT_TRUE(out.skipped.empty());
    EXPECT_FALSE(out.fatal);
    EXPECT_EQ(whole.bufferedBytes(), 0u);

    ControlStreamDecoder bytewise;
    std::vector<ControlMessage> received;
    // One byte per feed splits each length and each body at every possible place; the messages
    // must still come out complete and in order.
    for (std::uint8_t b : stream) {
        auto piece = bytewise.feed(std::span(&b, 1));
        EXPECT_TRUE(piece.skipped.empty());
        EXPECT_FALSE(piece.fatal);
        for (auto& m : piece.messages) received.push_back(std::move(m));
    }
    EXPECT_EQ(received, expected);
}

TEST(ControlMessage, KindNameIsTheKeyEncodingWrites) {
    for (const auto& m : testing::everyKindOfControlMessage()) {
        const auto json = m.encodeJSON();
        ASSERT_EQ(json.size(), 1u);
        EXPECT_EQ(json.begin().key(), m.kindName());
    }
    EXPECT_EQ(ControlMessage::bye().encode().value(), R"({"bye":{}})");
    EXPECT_EQ(ControlMessage::pairReceived("d").encode().value(),
              R"({"pairReceived":{"deviceID":"d"}})");
    EXPECT_EQ(ControlMessage::keyframeRequest("x").encode().value(),
              R"({"keyframeRequest":{"reason":"x"}})");
}

TEST(ControlMessage, EnvelopeAcceptsExactlyOneKnownKey) {
    const std::string invalidKeys = "Invalid number of keys found, expected one.";
    struct Case {
        const char* text;
        std::optional<ControlMessage::Kind> kind;  // nothing: fails
        // True when the error must contain the key count text, false when decoding fails for
        // another reason or succeeds.
        bool invalidKeyCount = false;
    };
    using K = ControlMessage::Kind;
    // Only known keys are counted. "hello" beside "other" has one and decodes, "newKind" has none,
    // "bye" with "wakeDisplay" has two. A known key with an unfit payload fails too, but with a
    // different text. The payload of "bye" must be an object, though extra members in it are
    // ignored.
    const Case cases[] = {
        {R"({"bye":{}})", K::bye},
        {R"({"bye":{"x":1}})", K::bye},
        {R"({"bye":null})", std::nullopt},
        {R"({"bye":true})", std::nullopt},
        {R"({"bye":[]})", std::nullopt},
        {R"({"hello":{"_0":{"protocolVersion":1,"clientName":"A"}},"other":5})", K::hello},
        {R"({"hello":{"_0":{"protocolVersion":1,"clientName":"A"},"_1":5}})", K::hello},
        {R"({"newKind":{}})", std::nullopt, true},
        {R"({"bye":{},"wakeDisplay":{}})", std::nullopt, true},
        {R"({})", std::nullopt, true},
        {R"({"Bye":{}})", std::nullopt, true},
        {R"({"keyframeRequest":{"reason":"x"}})", K::keyframeRequest},
        {R"({"keyframeRequest":{}})", std::nullopt},
        {R"({"keyframeRequest":{"_0":"x"}})", std::nullopt},
        {R"({"frameReports":{"_0":[]}})", K::frameReports},
        {R"({"pairDeclined":{"reason":"ticket_used"}})", K::pairDeclined},
        {R"({"unpairDevice":{"anything":[1,2]}})", K::unpairDevice},
        {R"([{"bye":{}}])", std::nullopt},
        {R"("bye")", std::nullopt},
        {"", std::nullopt},
        {R"({"bye":{})", std::nullopt},
        // A number beyond a double is refused by the parser itself, as a failure, not a throw.
        {R"({"bye":{},"x":9E6679})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = ControlMessage::decode(c.text);
        if (c.kind) {
            ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().text;
            EXPECT_EQ(m->kind(), *c.kind) << c.text;
        } else {
            // The error may be read only when there is no value, so this has to end the test
            // before the next line runs.
            ASSERT_FALSE(m.has_value()) << c.text;
            // Compared in both directions: a payload or syntax failure that reports a wrong key
            // count is also caught.
            EXPECT_EQ(m.error().text.find(invalidKeys) != std::string::npos, c.invalidKeyCount)
                << c.text << ": " << m.error().text;
        }
    }
    EXPECT_TRUE(ControlMessage::decode(R"({"frameReports":{"_0":[]}})")
                    ->payload<std::vector<FrameReport>>()
                    .empty());
}

TEST(ControlFraming, WritesABigEndianLengthAndRefusesBodiesOverTheLimit) {
    const auto framed = ControlFraming::encode(ControlMessage::bye()).value();
    // The text {"bye":{}} has 10 bytes, so the prefix is 00 00 00 0A. It counts the body alone,
    // not its own four bytes.
    EXPECT_EQ(framed,
              concat({lengthOnly(10), Bytes{'{', '"', 'b', 'y', 'e', '"', ':', '{', '}', '}'}}));

    // The limit applies to the body, so the largest frame is four bytes longer than maxFrameBytes.
    // The text is not JSON, which shows that frame() does not look at the content.
    const std::string atLimit(ControlFraming::maxFrameBytes, 'x');
    EXPECT_EQ(ControlFraming::frame(atLimit)->size(), atLimit.size() + 4);
    const auto over = ControlFraming::frame(atLimit + "x");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().reason, ControlFraming::EncodeError::Reason::tooLarge);
    // The error reports the size of the refused body, without the four length bytes.
    EXPECT_EQ(over.error().bodyBytes, ControlFraming::maxFrameBytes + 1);

    // A message whose JSON passes the limit is refused, not sent for the peer to choke on.
    auto big = ControlMessage::keyframeRequest(std::string(ControlFraming::maxFrameBytes, 'r'));
    EXPECT_EQ(ControlFraming::encode(big).error().reason,
              ControlFraming::EncodeError::Reason::tooLarge);

    // JSON has no number for NaN, so encoding must hand back an error instead of bytes.
    PointerEventMessage nan;
    nan.x = std::numeric_limits<double>::quiet_NaN();
    const auto unencodable = ControlFraming::encode(ControlMessage::pointer(nan));
    ASSERT_FALSE(unencodable.has_value());
    EXPECT_EQ(unencodable.error().reason, ControlFraming::EncodeError::Reason::unencodable);
}

TEST(ControlStreamDecoder, LimitWaitsAtTheMaximumAndBreaksOneAbove) {
    ControlStreamDecoder atLimit;
    // The largest allowed length only makes the decoder wait for its body; nothing is reported
    // yet.
    auto out = atLimit.feed(lengthOnly(1'048'576));
    EXPECT_EQ(out, ControlStreamDecoder::Output{});
    EXPECT_FALSE(atLimit.broken());
    const Bytes body(1'048'575, ' ');
    out = atLimit.feed(body);
    EXPECT_EQ(out, ControlStreamDecoder::Output{});
    // With one byte missing the buffer stands exactly at maxHeldBytes. The last byte completes the
    // frame, which is then skipped and leaves the buffer empty.
    EXPECT_EQ(atLimit.bufferedBytes(), ControlStreamDecoder::maxHeldBytes);
    out = atLimit.feed(Bytes{' '});
    EXPECT_EQ(out.skipped.size(), 1u);  // whitespace is no JSON
    EXPECT_EQ(atLimit.bufferedBytes(), 0u);

    // The first length over the limit and the largest that 32 bits can hold.
    for (std::uint32_t length : {1'048'577u, 0xFFFFFFFFu}) {
        ControlStreamDecoder over;
        out = over.feed(lengthOnly(length));
        ASSERT_TRUE(out.fatal);
        // The length is kept in 64 bits, so 0xFFFFFFFF must arrive as 4'294'967'295. In 32 signed
        // bits it would turn into -1, the mark used for feeds after the break.
        EXPECT_EQ(out.fatal->length, static_cast<std::int64_t>(length));
        EXPECT_TRUE(over.broken());
        EXPECT_EQ(over.bufferedBytes(), 0u);
        // Once broken, the decoder takes nothing more: a valid frame, an empty feed and a partial
        // length all give the same output, with -1 in place of a length.
        for (const Bytes& later : {frameOf(R"({"bye":{}})"), Bytes{}, Bytes{0, 0, 0}}) {
            out = over.feed(later);
            EXPECT_EQ(out,
                      (ControlStreamDecoder::Output{{}, {}, ControlStreamDecoder::TooLarge{-1}}));
        }
    }
}

TEST(ControlStreamDecoder, AFrameNestedTooDeeplyCostsOnlyItsFrame) {
    // A message with an unknown member nested `depth` levels deep, counting the message itself.
    const auto nested = [](std::size_t depth) {
        // The message object is the first level, so depth - 1 brackets follow: depth 32 writes 31
        // of them.
        return R"({"bye":{},"later":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               "}";
    };
    const Bytes wake = frameOf(R"({"wakeDisplay":{}})");
    ControlStreamDecoder d;
    // 32 levels are accepted and 33 are not; the wake message behind them shows that the decoder
    // goes on with the next frame.
    auto out = d.feed(concat({frameOf(nested(32)), frameOf(nested(33)), wake}));
    EXPECT_EQ(out.messages, (std::vector{ControlMessage::bye(), ControlMessage::wakeDisplay()}));
    ASSERT_EQ(out.skipped.size(), 1u);
    EXPECT_NE(out.skipped[0].find("nested"), std::string::npos) << out.skipped[0];

    // The largest frame of nothing but brackets is given up at the bound, not parsed to its end.
    out = d.feed(concat({frameOf(std::string(ControlFraming::maxFrameBytes, '[')), wake}));
    // The length is exactly at the limit and passes, so it is the nesting that costs this frame.
    EXPECT_EQ(out.skipped.size(), 1u);
    EXPECT_EQ(out.messages, std::vector{ControlMessage::wakeDisplay()});
    EXPECT_FALSE(out.fatal);
}

TEST(ControlStreamDecoder, SplitsAndJoinsFramesAtAnyBoundary) {
    const Bytes bye = frameOf(R"({"bye":{}})");
    const Bytes wake = frameOf(R"({"wakeDisplay":{}})");

    ControlStreamDecoder d;
    EXPECT_EQ(d.feed(Bytes{}), ControlStreamDecoder::Output{});
    // A length split 1 + 3, then a body in pieces: the message comes once, with the last piece.
    EXPECT_TRUE(d.feed(Bytes(bye.begin(), bye.begin() + 1)).messages.empty());
    EXPECT_TRUE(d.feed(Bytes(bye.begin() + 1, bye.begin() + 4)).messages.empty());
    EXPECT_TRUE(d.feed(Bytes(bye.begin() + 4, bye.end() - 1)).messages.empty());
    EXPECT_EQ(d.feed(Bytes(bye.end() - 1, bye.end())).messages, std::vector{ControlMessage::bye()});

    // Two whole frames and part of a third: two messages now, the third later.
    const Bytes stream = concat({bye, wake, bye});
    auto out = d.feed(Bytes(stream.begin(), stream.end() - 3));
    EXPECT_EQ(out.messages, (std::vector{ControlMessage::bye(), ControlMessage::wakeDisplay()}));
    EXPECT_EQ(d.feed(Bytes(stream.end() - 3, stream.end())).messages,
              std::vector{ControlMessage::bye()});

    // Empty and undecodable bodies cost exactly their frame.
    out = d.feed(concat({lengthOnly(0), frameOf(R"({"unknownKind":{}})"),
                         frameOf(R"({"bye":{},"wakeDisplay":{}})"), frameOf("{not json"), wake}));
    // One entry for each of the four bad bodies. The wake frame is still found because the length,
    // not the content, tells where the next frame starts.
    EXPECT_EQ(out.skipped.size(), 4u);
    EXPECT_EQ(out.messages, std::vector{ControlMessage::wakeDisplay()});
    EXPECT_FALSE(out.fatal);
}

TEST(ControlStreamDecoder, GoodFrameBeforeATooLargeLengthAndTheAcceptanceRule) {
    ControlStreamDecoder d;
    auto out =
        d.feed(concat({frameOf(R"({"bye":{}})"), lengthOnly(2'000'000), frameOf(R"({"bye":{}})")}));
    // Messages decoded ahead of the oversized length are delivered in the same output as the fatal
    // report; the frame after it is lost.
    EXPECT_EQ(out.messages, std::vector{ControlMessage::bye()});
    EXPECT_EQ(out.fatal, ControlStreamDecoder::TooLarge{2'000'000});

    using Usable = ControlStreamDecoder::Usable;
    const std::vector<ControlMessage> one{ControlMessage::bye()};
    const ControlStreamDecoder::Output clean{one, {}, std::nullopt};
    const ControlStreamDecoder::Output skipped{one, {"bad"}, std::nullopt};
    const ControlStreamDecoder::Output fatal{one, {}, ControlStreamDecoder::TooLarge{-1}};
    // The argument says whether skipped frames are tolerated. With false, one skip or a fatal
    // length discards the good messages too. With true they are kept, and the second member is set
    // only for the fatal length.
    EXPECT_EQ(clean.usableMessages(false), (Usable{one, false}));
    EXPECT_EQ(clean.usableMessages(true), (Usable{one, false}));
    EXPECT_EQ(skipped.usableMessages(false), (Usable{{}, true}));
    EXPECT_EQ(skipped.usableMessages(true), (Usable{one, false}));
    EXPECT_EQ(fatal.usableMessages(false), (Usable{{}, true}));
    EXPECT_EQ(fatal.usableMessages(true), (Usable{one, true}));
}

TEST(ControlStreamDecoder, FeedOrThrowReportsTheFirstFault) {
    ControlStreamDecoder d;
    auto ok = d.feedOrThrow(frameOf(R"({"bye":{}})"));
    EXPECT_EQ(ok.value(), std::vector{ControlMessage::bye()});

    // The good message ahead of the bad frame is not returned, since the result holds either
    // messages or an error.
    auto bad = d.feedOrThrow(concat({frameOf(R"({"bye":{}})"), frameOf("[]")}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(std::holds_alternative<ControlStreamDecoder::BadJSON>(bad.error().error));

    // The real length appears here and not -1, which shows that the bad frame before it did not
    // break the decoder.
    auto fatal = d.feedOrThrow(lengthOnly(1'048'577));
    ASSERT_FALSE(fatal.has_value());
    EXPECT_EQ(std::get<ControlStreamDecoder::TooLarge>(fatal.error().error).length, 1'048'577);
}

}  // namespace
}  // namespace duvela
