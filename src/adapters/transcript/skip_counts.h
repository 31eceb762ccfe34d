#pragma once
// What a transcript reader left out, counted by kind, and the limitation
// lines a handoff shows for it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

struct TranscriptSkipCounts {
  uint64_t tool = 0;
  uint64_t media = 0;
  uint64_t reasoning = 0;
  uint64_t unsupported = 0;
  uint64_t malformed = 0;
  uint64_t sidechain = 0;

  bool operator==(const TranscriptSkipCounts&) const = default;
};

// Adds one to the counter of a skipped block or record of that type (give
// "unknown" for a missing or non-text type).
void classify_transcript_block(TranscriptSkipCounts& counts, std::string_view type_name);

// One line per counter that is not zero, in counter order:
// "{n} source {label} omitted from this handoff."
std::vector<std::string> transcript_limitation_lines(const TranscriptSkipCounts& counts);

}  // namespace qh
