#pragma once
// The newest output of a session's terminal, addressed by absolute sequence
// numbers: the first byte a session ever produces is 0, and numbers never
// repeat. The ring keeps at most `capacity` bytes; a client that re-attaches
// asks for everything from a number on and learns when older bytes are gone.
// No lock of its own: its owner's state lock guards every call.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// The capacity the daemon gives every session.
inline constexpr uint64_t kOutputRingCapacity = 4'194'304;

struct OutputChunk {
  uint64_t start_seq = 0;
  std::string bytes;  // never empty
  bool operator==(const OutputChunk&) const = default;
};

struct RingReplay {
  bool gap = false;        // `from` is older than the oldest byte held
  uint64_t from = 0;       // the number asked for
  uint64_t first_seq = 0;  // the oldest number held
  std::vector<OutputChunk> chunks;
  uint64_t next_seq = 0;
};

class OutputRing {
 public:
  // A capacity of 0 is raised to 1. `next_seq` starts a ring rebuilt from a
  // stored record at the record's first number.
  explicit OutputRing(uint64_t capacity, uint64_t next_seq = 0);

  uint64_t capacity() const { return capacity_; }
  uint64_t held() const { return held_; }
  uint64_t next_seq() const { return total_; }
  const std::deque<OutputChunk>& chunks() const { return chunks_; }

 private:
  friend uint64_t session_ring_push(OutputRing& ring, std::string_view data);
  std::deque<OutputChunk> chunks_;
  uint64_t capacity_;
  uint64_t held_ = 0;
  uint64_t total_;
};

// Appends the data and returns the number of its first byte (the old next
// number), also when only its newest part is kept.
uint64_t session_ring_push(OutputRing& ring, std::string_view data);
// Copies of the held bytes from `from` on (clamped into what is held).
RingReplay ring_replay(const OutputRing& ring, uint64_t from);
// The oldest number held, or the next number when the ring is empty.
uint64_t ring_first_seq(const OutputRing& ring);
// Every held byte, oldest first.
std::string ring_contents(const OutputRing& ring);
// The same in standard base64, encoded straight from the chunks.
std::string ring_contents_base64(const OutputRing& ring);

}  // namespace qh
