/*
 * Keeps a session's newest output. A push appends one chunk numbered by the running total, then
 * trims from the oldest chunk until at most `capacity` bytes are held. Replay and contents read
 * the chunks back oldest first.
 */
#include "daemon/sessions/output_ring.h"

#include <algorithm>

#include "core/hash.h"

namespace qh {

OutputRing::OutputRing(uint64_t capacity, uint64_t next_seq)
    : capacity_(std::max<uint64_t>(capacity, 1)), total_(next_seq) {}

uint64_t session_ring_push(OutputRing& ring, std::string_view data) {
  const uint64_t before = ring.total_;
  // The total grows by the full size even when bytes are dropped, so numbers stay absolute.
  ring.total_ += data.size();
  // With capacity 4 and 10 bytes pushed, skipped is 6 and only the last 4 bytes are kept, numbered
  // from before+6.
  const uint64_t skipped = data.size() >= ring.capacity_ ? data.size() - ring.capacity_ : 0;
  // Empty data adds no chunk, which keeps every chunk non-empty, and returns the unchanged next
  // number.
  if (data.empty()) return before;
  const std::string_view kept = data.substr(static_cast<size_t>(skipped));
  ring.chunks_.push_back(OutputChunk{before + skipped, std::string(kept)});
  ring.held_ += kept.size();
  // Example: capacity 4 and 3 bytes held, then 3 pushed: held is 6 and excess 2. The oldest chunk
  // has 3 bytes, more than the excess, so its first 2 are erased and its start moves up by 2.
  while (ring.held_ > ring.capacity_) {
    const uint64_t excess = ring.held_ - ring.capacity_;
    OutputChunk& oldest = ring.chunks_.front();
    if (oldest.bytes.size() <= excess) {
      ring.held_ -= oldest.bytes.size();
      ring.chunks_.pop_front();
      continue;
    }
    oldest.bytes.erase(0, static_cast<size_t>(excess));
    oldest.start_seq += excess;
    ring.held_ = ring.capacity_;
  }
  return before;
}

uint64_t ring_first_seq(const OutputRing& ring) {
  return ring.chunks().empty() ? ring.next_seq() : ring.chunks().front().start_seq;
}

RingReplay ring_replay(const OutputRing& ring, uint64_t from) {
  RingReplay replay;
  replay.from = from;
  replay.first_seq = ring_first_seq(ring);
  replay.next_seq = ring.next_seq();
  replay.gap = from < replay.first_seq;
  // A `from` older than what is held starts at the oldest byte; one past next_seq yields no
  // chunks.
  const uint64_t start = std::clamp(from, replay.first_seq, replay.next_seq);
  for (const OutputChunk& chunk : ring.chunks()) {
    const uint64_t end = chunk.start_seq + chunk.bytes.size();
    if (end <= start) continue;
    if (chunk.start_seq >= start) {
      replay.chunks.push_back(chunk);
    } else {
      // A chunk straddling `start` is cut so the replay begins exactly at `start`.
      const size_t offset = static_cast<size_t>(start - chunk.start_seq);
      replay.chunks.push_back(OutputChunk{start, chunk.bytes.substr(offset)});
    }
  }
  return replay;
}

std::string ring_contents(const OutputRing& ring) {
  std::string out;
  out.reserve(static_cast<size_t>(ring.held()));
  for (const OutputChunk& chunk : ring.chunks()) out += chunk.bytes;
  return out;
}

std::string ring_contents_base64(const OutputRing& ring) {
  Base64PieceEncoder encoder(static_cast<size_t>(ring.held()));
  for (const OutputChunk& chunk : ring.chunks()) encoder.add(chunk.bytes);
  return std::move(encoder).finish();
}

}  // namespace qh
