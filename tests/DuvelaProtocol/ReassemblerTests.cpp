/*
 * Exercises the path of a video frame from `Fragmenter`, which cuts it into datagrams, to
 * `Reassembler`, which rebuilds it, reports losses and plans requests for missing parts. Tests
 * build fragments, alter, drop or reorder them, and feed them in with an explicit time, so no real
 * clock is involved. Progress shows in the events that `insert` and `poll` return, in the counters
 * and in the planned requests. The order of calls matters within a test, since each call moves the
 * state that the next one meets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "DuvelaProtocol/Fragmenter.h"
#include "DuvelaProtocol/Reassembler.h"

namespace duvela {
namespace {

// The times passed in are nanoseconds; this is one millisecond.
constexpr std::uint64_t ms = 1'000'000;

// Fills bytes that depend on both seed and position, reduced modulo 256. Seed 1 starts 31, 38, 45.
// Chunks put together in the wrong order therefore give a different payload, which a constant fill
// would not show.
Bytes patterned(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return b;
}

// Header and payload are kept apart so that a test can falsify one header field and leave the
// bytes alone.
struct Fragment {
    PacketHeader header;
    Bytes payload;
};

// The fragments of one frame as the receiver decodes them.
std::vector<Fragment> fragmentsOf(std::uint32_t seq, std::size_t payloadSize,
                                  PacketFlags flags = {}, std::size_t datagramSize = 100) {
    // With 100-byte datagrams a 44-byte header leaves 56 bytes for the payload, so 300 bytes
    // become six fragments and 10 bytes just one. Tests rely on these counts. The payload is
    // seeded with the frame number, so the expected bytes can be made again from it.
    const Bytes payload = patterned(payloadSize, seq);
    auto datagrams = Fragmenter::fragments(payload, datagramSize, {7, seq, flags, 1, 2, 3});
    EXPECT_TRUE(datagrams);
    std::vector<Fragment> out;
    for (const auto& d : *datagrams) {
        auto decoded = PacketHeader::decode(d);
        out.push_back({decoded->header, decoded->payload});
    }
    return out;
}

std::vector<Reassembler::Event> feed(Reassembler& r, const Fragment& f, std::uint64_t now) {
    return r.insert(f.header, f.payload, now);
}

// Gives every fragment the same arrival time and joins the events in the order they were returned.
std::vector<Reassembler::Event> feedAll(Reassembler& r, const std::vector<Fragment>& fs,
                                        std::uint64_t now) {
    std::vector<Reassembler::Event> events;
    for (const auto& f : fs) {
        auto e = feed(r, f, now);
        events.insert(events.end(), e.begin(), e.end());
    }
    return events;
}

// Compares kinds and frame numbers; payloads are checked where a test cares.
std::string describe(const std::vector<Reassembler::Event>& events) {
    // Runs are printed with both ends included, and each frame known to be droppable follows as
    // "d" and its number: losing 4 and 5, with 4 known to be droppable, gives "lost 4-5 d4;".
    std::string out;
    for (const auto& e : events) {
        if (auto* f = std::get_if<Reassembler::FrameReady>(&e))
            out += "frame " + std::to_string(f->frame.frameSeq) + ";";
        else if (auto* l = std::get_if<Reassembler::Lost>(&e)) {
            out += "lost " + std::to_string(l->first) + "-" + std::to_string(l->last);
            for (auto d : l->droppableKnown) out += " d" + std::to_string(d);
            out += ";";
        } else if (auto* s = std::get_if<Reassembler::Resynced>(&e))
            out += "resynced " + std::to_string(s->from) + "-" + std::to_string(s->to) + ";";
    }
    return out;
}

TEST(Fragmenter, CutsPayloadsIntoDatagrams) {
    // 1200 less the 44-byte header is 1156, the largest payload that still fits one datagram. One
    // byte more, below, spills into a second datagram of 44 + 1 = 45 bytes.
    const auto one = Fragmenter::fragments(Bytes(1156, 1), 1200, {});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].size(), 1200u);
    const auto two = Fragmenter::fragments(Bytes(1157, 1), 1200, {});
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].size(), 1200u);
    EXPECT_EQ((*two)[1].size(), 45u);
    // An empty frame still yields one datagram, header only, so the receiver learns that the frame
    // exists.
    const auto empty = Fragmenter::fragments({}, 1200, {});
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0].size(), 44u);
    const auto header = PacketHeader::decode((*empty)[0])->header;
    EXPECT_EQ(header.fragCount, 1);
    EXPECT_EQ(header.frameBytes, 0u);
    // The chunk size does not fall below 1, even where the datagram has no room beyond the header.
    // A size of zero could not be divided by.
    for (std::size_t size : {0u, 1u, 44u, 45u}) EXPECT_EQ(Fragmenter::chunkSize(size), 1u);
    EXPECT_EQ(Fragmenter::chunkSize(46), 2u);
    EXPECT_EQ(Fragmenter::fragments(Bytes(3, 0), 45, {})->size(), 3u);
    // At one byte per fragment 65536 bytes need 65536 fragments, one more than the 16-bit count
    // can hold. The next check takes the largest count that fits.
    EXPECT_EQ(Fragmenter::fragments(Bytes(65536, 0), 45, {}).error().code,
              VideoWireError::Code::tooManyFragments);
    EXPECT_EQ(Fragmenter::fragments(Bytes(65535, 0), 45, {})->size(), 65535u);

    // 2500 bytes are two chunks of 1156 and a rest of 188, hence three fragments. Apart from
    // `fragIndex` the checked header fields are the same in all three, so any fragment that
    // arrives first can describe the frame.
    const Fragmenter::FrameInfo info{0xAABBCCDD, 42, PacketFlags::keyframe.withStreamIndex(1),
                                     10,         20, 30};
    const auto frags = Fragmenter::fragments(patterned(2500, 1), 1200, info);
    ASSERT_EQ(frags->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto h = PacketHeader::decode((*frags)[i])->header;
        EXPECT_EQ(h.type, PacketType::videoFragment);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.sessionID, 0xAABBCCDDu);
        EXPECT_EQ(h.frameSeq, 42u);
        EXPECT_EQ(h.flags, info.flags);
        EXPECT_EQ(h.fragIndex, i);
        EXPECT_EQ(h.fragCount, 3);
        EXPECT_EQ(std::tie(h.timeA, h.timeB, h.timeC), std::tuple(10u, 20u, 30u));
        EXPECT_EQ(h.frameBytes, 2500u);
    }
}

TEST(Reassembler, RebuildsFramesFromFragmentsInAnyOrder) {
    Reassembler r;
    // 500 bytes make nine fragments: eight of 56 and one of 52. Reversing and then swapping two
    // gives an order that is neither rising nor falling.
    auto frags = fragmentsOf(0xFFFFFFFF, 500, PacketFlags::droppable);
    std::reverse(frags.begin(), frags.end());
    std::swap(frags[1], frags[3]);
    std::vector<Reassembler::Event> events;
    for (std::size_t i = 0; i < frags.size(); ++i) {
        events = feed(r, frags[i], 100 + i);
        // Only the fragment that completes the frame may return an event; the last call leaves its
        // result in `events` for the checks below.
        if (i + 1 < frags.size()) {
            EXPECT_TRUE(events.empty());
        }
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& frame = std::get<Reassembler::FrameReady>(events[0]).frame;
    EXPECT_EQ(frame.frameSeq, 0xFFFFFFFFu);
    EXPECT_EQ(frame.payload, patterned(500, 0xFFFFFFFF));
    EXPECT_EQ(frame.flags, PacketFlags::droppable);
    EXPECT_EQ(std::tie(frame.captureNs, frame.encodedNs, frame.callbackNs), std::tuple(1u, 2u, 3u));
    // These are arrival times, not positions: the first to arrive was the frame's last fragment,
    // at 100, and the ninth came at 108.
    EXPECT_EQ(frame.firstFragmentNs, 100u);
    EXPECT_EQ(frame.lastFragmentNs, 100u + frags.size() - 1);
    // Numbers wrap: frame 0 follows frame 4,294,967,295.
    EXPECT_EQ(describe(feedAll(r, fragmentsOf(0, 10), 200)), "frame 0;");
    EXPECT_TRUE(r.isIdle());
}

TEST(Reassembler, DefaultConfigGivesUpAtOnceAndNeverNacks) {
    Reassembler r;
    auto five = fragmentsOf(5, 300);
    // Leaves out the second of six fragments, so frame 5 cannot complete.
    five.erase(five.begin() + 1);
    EXPECT_EQ(describe(feedAll(r, five, 0)), "");
    auto six = fragmentsOf(6, 300);
    // With no deadline configured, the first fragment of frame 6 is enough to give up frame 5.
    // Frame 6 itself is reported later, once its sixth fragment is in.
    EXPECT_EQ(describe(feedAll(r, six, 1)), "lost 5-5;frame 6;");
    EXPECT_TRUE(r.nackRequests(10 * ms).empty());
}

TEST(Reassembler, LostRunsNameDroppableFrames) {
    Reassembler r;
    EXPECT_EQ(describe(feedAll(r, fragmentsOf(1, 10), 0)), "frame 1;");
    feed(r, fragmentsOf(2, 300, PacketFlags::droppable)[0], 1);
    // One fragment of frame 2 had arrived, so its droppable flag is known and can be named.
    EXPECT_EQ(describe(feed(r, fragmentsOf(3, 300)[0], 2)), "lost 2-2 d2;");
    // Frame 3 was partly received without the flag and frame 4 was never seen, so the run covers
    // both but names neither as droppable.
    EXPECT_EQ(describe(feedAll(r, fragmentsOf(5, 10), 3)), "lost 3-4;frame 5;");

    // With a deadline each frame is given up once it has passed.
    Reassembler::Config config;
    config.lossDeadlineNs = 10 * ms;
    Reassembler d(config);
    feedAll(d, fragmentsOf(1, 10), 0);
    feed(d, fragmentsOf(2, 300, PacketFlags::droppable)[0], 1 * ms);
    feed(d, fragmentsOf(3, 300)[0], 2 * ms);
    feed(d, fragmentsOf(4, 300, PacketFlags::droppable)[0], 3 * ms);
    // Frame 6 is complete but held back, because frames 2 to 5 before it may still arrive and
    // frames are handed out in order.
    EXPECT_EQ(describe(feedAll(d, fragmentsOf(6, 10), 3 * ms)), "");
    // Frame 2 was seen at 1 ms, so its 10 ms are over at 11 ms. Frame 3 follows at 12 ms.
    EXPECT_EQ(describe(d.poll(11 * ms)), "lost 2-2 d2;");
    // Frame 4's last fragment came 9 ms ago: the run stops before it.
    EXPECT_EQ(describe(d.poll(12 * ms)), "lost 3-3;");
    // Frame 4 is due at 3 + 10 = 13 ms, and so is frame 5, whose absence showed when frame 6 came
    // at 3 ms. Nothing then stands before frame 6 and it is released.
    EXPECT_EQ(describe(d.poll(13 * ms)), "lost 4-5 d4;frame 6;");
}

TEST(Reassembler, PlansNacksWithIntervalAndLimit) {
    Reassembler::Config config;
    config.lossDeadlineNs = 100 * ms;
    Reassembler r(config);
    auto four = fragmentsOf(10, 4 * 56);  // four fragments at 100-byte datagrams
    ASSERT_EQ(four.size(), 4u);
    feed(r, four[0], 0);
    feed(r, four[1], 0);
    feed(r, four[3], 0);
    EXPECT_TRUE(r.nackRequests(1 * ms).empty());  // quiet for less than the NACK delay
    // Frame number, missing fragment indexes, attempt number. Here frame 10 lacks fragment 2 and
    // is asked for the first time.
    const std::vector<Reassembler::NackRequest> first{{10, {2}, 1}};
    EXPECT_EQ(r.nackRequests(3 * ms), first);
    EXPECT_TRUE(r.nackRequests(8 * ms).empty());  // within the NACK interval
    // 5 ms after the first request was too soon; 6 ms is enough. The attempts at 15 and 21 ms keep
    // the same distance and use up the limit of four.
    EXPECT_EQ(r.nackRequests(9 * ms), (std::vector<Reassembler::NackRequest>{{10, {2}, 2}}));
    EXPECT_EQ(r.nackRequests(15 * ms).size(), 1u);
    EXPECT_EQ(r.nackRequests(21 * ms).size(), 1u);
    EXPECT_TRUE(r.nackRequests(100 * ms).empty());  // four attempts made
    // Using up the attempts does not drop the frame: the late fragment still completes it, and it
    // is counted as completed after a request.
    EXPECT_EQ(describe(feed(r, four[2], 101 * ms)), "frame 10;");
    EXPECT_EQ(r.completedAfterNack(), 1u);

    // A whole frame missing is asked for only once a newer one has been seen.
    feed(r, fragmentsOf(12, 10)[0], 200 * ms);
    // An empty list of fragments asks for the whole frame, since without any fragment the receiver
    // cannot know how many there are.
    EXPECT_EQ(r.nackRequests(201 * ms), (std::vector<Reassembler::NackRequest>{{11, {}, 1}}));
}

TEST(Reassembler, BurstLossHoldsBackWholeFrameNacks) {
    Reassembler::Config config;
    config.lossDeadlineNs = 100 * ms;
    Reassembler r(config);
    feedAll(r, fragmentsOf(0, 10), 0);
    auto partial = fragmentsOf(1, 300);
    feed(r, partial[0], 0);
    feedAll(r, fragmentsOf(6, 10), 0);  // 2 to 5 missing entirely
    // Frame 1 is asked for after only 1 ms, unlike the frame in the test above, because newer
    // frames have already been seen. Its request names fragments and is not held back by the burst
    // rule.
    const auto requests = r.nackRequests(1 * ms);
    EXPECT_TRUE(r.burstLossNoticed());
    ASSERT_EQ(requests.size(), 1u);  // only the partial frame
    EXPECT_EQ(requests[0].frameSeq, 1u);
    EXPECT_FALSE(requests[0].missing.empty());

    config.maxWholeFrameNacks = 4;
    r.setConfig(config);
    // With the limit raised to the four frames missing, all of 2 to 5 are requested. Frame 1 was
    // asked for 1 ms ago and is still within its interval, so it adds no fifth request. The burst
    // flag reflects the latest planning and clears again.
    EXPECT_EQ(r.nackRequests(2 * ms).size(), 4u);
    EXPECT_FALSE(r.burstLossNoticed());
}

TEST(Reassembler, GivesUpAfterTheDeadlineAndWaitsForArrivingFragments) {
    Reassembler::Config config;
    config.lossDeadlineNs = 50 * ms;
    config.keyframeLossDeadlineNs = 80 * ms;
    Reassembler r(config);
    auto key = fragmentsOf(0, 300, PacketFlags::keyframe);
    feed(r, key[0], 0);
    feedAll(r, fragmentsOf(1, 10), 0);
    // 60 ms is past the normal deadline of 50 but short of the 80 for key frames. Frame 1 is
    // complete and waits behind frame 0.
    EXPECT_EQ(describe(r.poll(60 * ms)), "");  // key frames wait longer
    feed(r, key[1], 75 * ms);                  // still arriving: waited up to 250 ms
    // 150 ms is past 80 counted from the first fragment, but the latest one is only 75 ms old, so
    // the frame is still taken to be arriving.
    EXPECT_EQ(describe(r.poll(150 * ms)), "");
    EXPECT_EQ(describe(r.poll(250 * ms)), "lost 0-0;frame 1;");
}

TEST(Reassembler, CountsDuplicatesRejectsAndStaleFragments) {
    Reassembler r;
    auto frags = fragmentsOf(3, 200);
    feed(r, frags[0], 0);
    feed(r, frags[0], 0);
    EXPECT_EQ(r.duplicates(), 1u);
    // Fragments must agree with the frame they join on both count and size. One that does not is
    // refused without harming the partial frame, which completes normally below.
    Fragment wrongCount = frags[1];
    wrongCount.header.fragCount += 1;
    feed(r, wrongCount, 0);
    Fragment wrongBytes = frags[1];
    wrongBytes.header.frameBytes += 1;
    feed(r, wrongBytes, 0);
    EXPECT_EQ(r.rejected(), 2u);
    for (std::size_t i = 1; i < frags.size(); ++i) feed(r, frags[i], 0);
    // A fragment of the completed, handed-out frame is behind `nextSeq` now.
    feed(r, frags[0], 0);
    // Counted as stale and not as a duplicate, although the same fragment was seen before: once
    // the frame is handed out, its number alone decides.
    EXPECT_EQ(r.stale(), 1u);
    EXPECT_EQ(r.duplicates(), 1u);

    // A frame whose fragments do not add up to `frameBytes` is refused when complete.
    Reassembler s;
    auto bad = fragmentsOf(1, 100);
    // Takes one byte from the last fragment, so the two hold 56 + 43 = 99 bytes where the header
    // announces 100.
    bad.back().payload.pop_back();
    EXPECT_EQ(describe(feedAll(s, bad, 0)), "");
    EXPECT_EQ(s.rejected(), 1u);
    // frameBytes beyond what the count of fragments could carry.
    Fragment huge = fragmentsOf(2, 10)[0];
    huge.header.frameBytes = 65536;
    feed(s, huge, 0);
    EXPECT_EQ(s.rejected(), 2u);
    // Not a fragment, or fragment fields that make no sense: nothing counted.
    Fragment notVideo = fragmentsOf(2, 10)[0];
    notVideo.header.type = PacketType::keepalive;
    Fragment zeroCount = fragmentsOf(2, 10)[0];
    zeroCount.header.fragCount = 0;
    Fragment indexPast = fragmentsOf(2, 10)[0];
    // Indexes start at 0, so index 1 is already past the end of a frame with one fragment.
    indexPast.header.fragIndex = 1;
    for (const auto& f : {notVideo, zeroCount, indexPast}) EXPECT_TRUE(feed(s, f, 0).empty());
    // The sum is still the two rejects from before, so none of the three counters moved.
    EXPECT_EQ(s.rejected() + s.duplicates() + s.stale(), 2u);
}

// One fragment as a peer may send it, whatever its fields say.
Fragment fragment(std::uint32_t seq, std::uint16_t index, std::uint16_t count,
                  std::uint32_t frameBytes, std::size_t size) {
    // The announced `frameBytes` and the real payload `size` are independent, so a fragment can
    // carry more than its frame admits to.
    Fragment f{PacketHeader(PacketType::videoFragment, 7), patterned(size, index)};
    f.header.frameSeq = seq;
    f.header.fragIndex = index;
    f.header.fragCount = count;
    f.header.frameBytes = frameBytes;
    return f;
}

TEST(Reassembler, HoldsNoMoreThanTheFrameAnnounced) {
    Reassembler r;
    // Frame 0 announces 1,000 bytes in three fragments.
    feed(r, fragment(0, 0, 3, 1000, 1001), 0);
    // 1001 bytes exceed the announced 1000 on their own. The fragment is refused before it leaves
    // a partial frame behind, hence idle.
    EXPECT_EQ(r.rejected(), 1u);
    EXPECT_TRUE(r.isIdle());
    feed(r, fragment(0, 0, 3, 1000, 600), 0);
    // 600 + 401 would be 1001, so it is refused. The index is not marked as received, and the
    // 300-byte fragment with the same index is accepted next, which makes 900.
    feed(r, fragment(0, 1, 3, 1000, 401), 0);
    feed(r, fragment(0, 1, 3, 1000, 300), 0);
    // 900 + 101 is again one byte over; the 100 bytes sent below fit exactly and complete the
    // frame.
    feed(r, fragment(0, 2, 3, 1000, 101), 0);
    EXPECT_EQ(r.rejected(), 3u);
    const auto events = feed(r, fragment(0, 2, 3, 1000, 100), 0);
    ASSERT_EQ(describe(events), "frame 0;");
    EXPECT_EQ(std::get<Reassembler::FrameReady>(events[0]).frame.payload.size(), 1000u);
}

TEST(Reassembler, GivesUpTheNewestFrameAfterAWhileWithoutNacks) {
    const auto first = fragmentsOf(5, 300)[0];
    Reassembler r;
    feed(r, first, 0);
    // No newer frame ever comes to push this one out, so only the wait for the newest frame, 1000
    // ms by default, ends it. Otherwise a stream that stops would leave a partial frame held.
    EXPECT_EQ(describe(r.poll(999 * ms)), "");
    EXPECT_EQ(describe(r.poll(1000 * ms)), "lost 5-5;");
    EXPECT_TRUE(r.isIdle());

    Reassembler::Config patient;
    // Zero switches that wait off instead of making it immediate: after an hour the partial frame
    // is still held.
    patient.newestFrameWaitNs = 0;
    Reassembler p(patient);
    feed(p, first, 0);
    EXPECT_EQ(describe(p.poll(3600'000 * ms)), "");
    EXPECT_FALSE(p.isIdle());
}

TEST(Reassembler, BoundsTheMissingFragmentsAskedFor) {
    Reassembler::Config config;
    config.lossDeadlineNs = 100 * ms;
    Reassembler r(config);
    // Five frames announcing 65,535 fragments each, of which fragment 1 came, and a newer frame.
    for (std::uint32_t f = 0; f < 5; ++f) feed(r, fragment(f, 1, 65535, 65535 * 10, 10), 0);
    feedAll(r, fragmentsOf(5, 10), 0);

    std::uint64_t now = 1 * ms;
    auto requests = r.nackRequests(now);
    ASSERT_EQ(requests.size(), 4u);  // the planning's share is spent on the oldest four
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < requests.size(); ++i) {
        const auto& missing = requests[i].missing;
        EXPECT_EQ(requests[i].frameSeq, i);
        // Each frame lacks 65,534 fragments, far more than one request may list, so the list is
        // cut at the limit. It starts 0, 2 because fragment 1 is the one that came.
        ASSERT_EQ(missing.size(), Reassembler::maxMissingPerRequest);
        EXPECT_EQ(missing[0], 0u);
        EXPECT_EQ(missing[1], 2u);
        EXPECT_TRUE(std::is_sorted(missing.begin(), missing.end()));
        total += missing.size();
    }
    // Four full requests use up exactly what one planning may ask for, which is why the fifth
    // frame got none.
    EXPECT_EQ(total, Reassembler::maxMissingPerPlanning);
    // Once the oldest have had their attempts, the last frame is asked for too.
    for (int attempt = 2; attempt <= config.maxNacksPerFrame; ++attempt)
        EXPECT_EQ(r.nackRequests(now += config.nackIntervalNs).size(), 4u);
    // The first four frames have no attempts left and no longer take a share, so frame 4 gets its
    // first request. Moving `now` by one interval each time keeps the interval from being what
    // holds requests back.
    requests = r.nackRequests(now += config.nackIntervalNs);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].frameSeq, 4u);
    EXPECT_EQ(requests[0].missing.size(), Reassembler::maxMissingPerRequest);
}

TEST(Reassembler, ResyncsWhenFarStaleFragmentsKeepComing) {
    Reassembler r;
    feedAll(r, fragmentsOf(1000, 10), 0);
    const auto restart = fragmentsOf(879, 10);  // 121 behind `nextSeq` 1001
    EXPECT_TRUE(feed(r, restart[0], 0).empty());
    // One nanosecond short of the 500 ms that stale fragments must keep coming before the receiver
    // follows them.
    EXPECT_TRUE(feed(r, restart[0], 499'999'999).empty());
    // A fragment at or after `nextSeq` restarts the wait.
    feedAll(r, fragmentsOf(1001, 10), 499'999'999);
    // 500 ms after the first stale fragment, but the good frame in between restarted the wait, so
    // this one only begins a new one. It ends at 1,000,000,000, not at 999,999,999.
    EXPECT_TRUE(feed(r, restart[0], 500'000'000).empty());
    EXPECT_TRUE(feed(r, restart[0], 999'999'999).empty());
    // The fragment that triggers the resync is itself used: it makes up frame 879, which is handed
    // out at once.
    EXPECT_EQ(describe(feed(r, restart[0], 1'000'000'000)), "resynced 1002-879;frame 879;");
    EXPECT_EQ(r.resyncs(), 1u);
    // All five feeds of the old fragment count, including the last, which was delivered after the
    // resync.
    EXPECT_EQ(r.stale(), 5u);
    // 120 behind is stale but never resyncs.
    feedAll(r, fragmentsOf(1100, 10), 0);
    // After frame 1100 the next number is 1101, and 1101 - 981 = 120. Ten seconds between the two
    // fragments rules out that the wait was just too short.
    for (std::uint64_t t : {0ull, 10'000'000'000ull}) feed(r, fragmentsOf(981, 10)[0], t);
    EXPECT_EQ(r.resyncs(), 1u);
}

TEST(Reassembler, JumpsFarAheadOnlyForTrustedFrames) {
    Reassembler::Config config;  // with a deadline, frames are not given up as soon as seen
    config.lossDeadlineNs = 100 * ms;
    Reassembler r(config);
    feedAll(r, fragmentsOf(100, 10), 0);  // nextSeq 101
    auto far = fragmentsOf(101 + 5000, 300);
    ASSERT_GE(far.size(), 2u);
    EXPECT_EQ(describe(feed(r, far[0], 1)), "");  // a single far fragment is doubted
    EXPECT_EQ(r.nextSeq(), 101u);
    // A second fragment of the same frame confirms the jump. The next number moves up to 5101 -
    // 4096 = 1005, and everything it passes over is reported lost.
    EXPECT_EQ(describe(feed(r, far[1], 2)), "lost 101-1004;");
    EXPECT_EQ(r.nextSeq(), 1005u);
    EXPECT_EQ(r.highest(), 5101u);

    // Nine doubted frames: only the latest eight partials are kept.
    Reassembler u(config);
    feedAll(u, fragmentsOf(0, 10), 0);
    // Starts frames 1000, 1010 and so on to 1080 with one fragment each, so none is confirmed yet.
    // The ninth pushes out the oldest, 1000.
    for (std::uint32_t i = 0; i < 9; ++i) feed(u, fragmentsOf(1000 + i * 10, 300)[0], 1);
    // The second fragment of the first doubted frame starts a new doubted partial: it was evicted.
    EXPECT_EQ(describe(feed(u, fragmentsOf(1000, 300)[1], 2)), "");
    // Still 0: doubted frames do not move the highest number, so stray fragments cannot make the
    // receiver skip ahead.
    EXPECT_EQ(u.highest(), 0u);
    // The second fragment of a kept one is trusted and moves the window.
    EXPECT_EQ(describe(feed(u, fragmentsOf(1080, 300)[1], 3)), "");
    // The highest number moves, but no loss is reported: 1080 is near enough that the next number
    // can stay where it is, and the deadline has not passed.
    EXPECT_EQ(u.highest(), 1080u);
}

}  // namespace
}  // namespace duvela
