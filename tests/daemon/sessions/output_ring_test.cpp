/*
 * Tests OutputRing, a byte buffer of bounded capacity that numbers every byte ever pushed with a
 * running sequence and keeps only the newest bytes as a list of chunks. session_ring_push returns
 * the sequence at which the pushed bytes begin. Eviction drops the oldest chunks and cuts the last
 * one it reaches only when dropping it whole would remove too much. ring_replay returns the held
 * chunks from a requested sequence on, with a gap flag when that sequence was already evicted. The
 * last test checks all of this against a plain string that keeps every byte.
 */
#include "daemon/sessions/output_ring.h"

#include <gtest/gtest.h>

#include <random>

namespace qh {
namespace {

// Lists the start sequence of each held chunk, oldest first, so tests can see where eviction cut.
std::vector<uint64_t> starts(const OutputRing& ring) {
  std::vector<uint64_t> out;
  for (const auto& c : ring.chunks()) out.push_back(c.start_seq);
  return out;
}

TEST(OutputRing, EmptyPushChangesNothing) {
  OutputRing ring(8);
  session_ring_push(ring, "abc");
  // An empty push returns the current next_seq, 3 here, and adds no empty chunk.
  EXPECT_EQ(session_ring_push(ring, ""), 3U);
  EXPECT_EQ(ring.chunks().size(), 1U);
  EXPECT_EQ(ring.next_seq(), 3U);
}

TEST(OutputRing, ExactlyCapacityKeepsAll) {
  OutputRing ring(4);
  EXPECT_EQ(session_ring_push(ring, "abcd"), 0U);
  EXPECT_EQ(ring.held(), 4U);
  EXPECT_EQ(ring_contents(ring), "abcd");
  EXPECT_EQ(ring_first_seq(ring), 0U);
}

TEST(OutputRing, OversizedPushKeepsItsTailAndEvictsEverythingOlder) {
  OutputRing ring(4);
  session_ring_push(ring, "xy");
  // 2 + 7 = 9 bytes against capacity 4, so only sequences 5..9 stay: the whole "xy" chunk and the
  // leading "abc" of the new piece are dropped.
  EXPECT_EQ(session_ring_push(ring, "abcdefg"), 2U);  // capacity + 3
  EXPECT_EQ(ring.next_seq(), 9U);
  ASSERT_EQ(ring.chunks().size(), 1U);
  EXPECT_EQ(ring.chunks().front().start_seq, 5U);
  EXPECT_EQ(ring.chunks().front().bytes, "defg");
}

TEST(OutputRing, CapacityOneKeepsTheLastByte) {
  // A capacity of 0 is raised to 1. After 5 bytes only sequence 4, the "e", is held.
  OutputRing ring(0);
  EXPECT_EQ(ring.capacity(), 1U);
  session_ring_push(ring, "abc");
  session_ring_push(ring, "de");
  EXPECT_EQ(ring_contents(ring), "e");
  EXPECT_EQ(ring_first_seq(ring), 4U);
}

TEST(OutputRing, WholeChunkPreferredOverCutting) {
  OutputRing ring(6);
  session_ring_push(ring, "ab");
  session_ring_push(ring, "cdef");
  // Sequences 0..8 against capacity 6 leave 2 bytes too many, exactly the "ab" chunk.
  session_ring_push(ring, "gh");  // excess 2 == the oldest chunk: removed whole
  EXPECT_EQ(starts(ring), (std::vector<uint64_t>{2, 6}));
  // Now 9 bytes against 6: one byte too many, so "cdef" loses its "c" and starts at 3.
  session_ring_push(ring, "i");  // excess 1: the oldest chunk is cut
  EXPECT_EQ(starts(ring), (std::vector<uint64_t>{3, 6, 8}));
  EXPECT_EQ(ring_contents(ring), "defghi");
}

TEST(OutputRing, ReplayCases) {
  OutputRing ring(6);
  // "abc" is dropped whole, leaving "def" at 3 and "ghi" at 6.
  for (const char* piece : {"abc", "def", "ghi"}) session_ring_push(ring, piece);  // holds 3..9
  struct OutputRingCase {
    uint64_t from;
    bool gap;
    std::vector<uint64_t> starts;
    std::string bytes;
  };
  // From 0, below first_seq 3, gives a gap and the whole ring. From 4 the first chunk is cut. From
  // 9 or beyond gives nothing and no gap.
  const OutputRingCase cases[] = {
      {0, true, {3, 6}, "defghi"},  {3, false, {3, 6}, "defghi"}, {4, false, {4, 6}, "efghi"},
      {6, false, {6}, "ghi"},       {9, false, {}, ""},            {100, false, {}, ""},
  };
  for (const auto& c : cases) {
    const RingReplay r = ring_replay(ring, c.from);
    EXPECT_EQ(r.gap, c.gap) << c.from;
    EXPECT_EQ(r.first_seq, 3U);
    EXPECT_EQ(r.next_seq, 9U);
    std::vector<uint64_t> got_starts;
    std::string got;
    for (const auto& chunk : r.chunks) {
      got_starts.push_back(chunk.start_seq);
      got += chunk.bytes;
    }
    EXPECT_EQ(got_starts, c.starts) << c.from;
    EXPECT_EQ(got, c.bytes) << c.from;
  }
}

TEST(OutputRing, EmptyRingReplayHasGapOnlyBelowTotal) {
  // The second argument is the starting sequence, so the empty ring has first and next both at 10.
  OutputRing ring(4, 10);
  EXPECT_TRUE(ring_replay(ring, 9).gap);
  EXPECT_FALSE(ring_replay(ring, 10).gap);
  EXPECT_TRUE(ring_replay(ring, 9).chunks.empty());
}

// Random pushes and replays against a plain byte array that remembers all.
TEST(OutputRing, MatchesAPlainByteModel) {
  // Capacity is 1..64 and a third of runs start above 0. Pushes run from empty to more than twice
  // the capacity, and replay requests reach up to 4 bytes past the end, covering every branch.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const uint64_t capacity = 1 + rng() % 64;
    const uint64_t start = rng() % 3 == 0 ? rng() % 1000 : 0;
    OutputRing ring(capacity, start);
    std::string all;  // every byte from `start` on
    for (int step = 0; step < 300; ++step) {
      std::string data(rng() % (capacity * 2 + 2), '\0');
      for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
      ASSERT_EQ(session_ring_push(ring, data), start + all.size());
      all += data;
      const uint64_t total = start + all.size();
      const uint64_t held = std::min<uint64_t>(capacity, all.size());
      ASSERT_EQ(ring.held(), held);
      ASSERT_EQ(ring_first_seq(ring), total - held);
      ASSERT_EQ(ring_contents(ring), all.substr(all.size() - held));
      const uint64_t from = start + rng() % (all.size() + 5);
      const RingReplay r = ring_replay(ring, from);
      // A request below the held range is served from first_seq, and one past the end is served as
      // empty.
      const uint64_t begin = std::clamp<uint64_t>(from, total - held, total);
      std::string replayed;
      uint64_t expect_seq = begin;
      for (const auto& chunk : r.chunks) {
        ASSERT_EQ(chunk.start_seq, expect_seq);
        ASSERT_FALSE(chunk.bytes.empty());
        expect_seq += chunk.bytes.size();
        replayed += chunk.bytes;
      }
      ASSERT_EQ(replayed, all.substr(begin - start));
      ASSERT_EQ(r.gap, from < total - held);
    }
  }
}

}  // namespace
}  // namespace qh
