#pragma once
// A quick look at an agent's raw terminal output that finds the few lines
// the limit detector must read: those that, once their terminal escapes are
// stripped, could hold one of the agent's signatures or open or close a
// fenced block. Every other line is passed over without being decoded,
// stripped or matched.
//
// It reads the raw bytes once, looking for a literal each of those texts
// holds (the signatures' own, and three backticks), letter case aside, with
// every literal's prefixes tracked side by side as bits of two machine words
// (one shift, add and mask a byte), eight bytes at a time wherever they hold
// no escape or carriage return. It steps over what stripping takes away:
// carriage returns, control sequences, character-set choices, keypad modes
// and terminated operating-system commands; a redraw breaks a literal as the
// line feed it becomes does. Anything it cannot read that way with certainty
// (an escape of another shape, one cut off by the end of the output so far)
// makes the line one to read. A literal too long for the words is looked
// for by its first bytes only. It never passes over a line the detector
// would act on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// The literals' prefixes found just before the place the look stands at,
// one bit each; all clear at the start of a line.
using LimitFilterState = std::array<uint64_t, 2>;

// Where the look stands in the current line.
struct LimitLineScan {
  // The filter's state; a line feed clears it.
  LimitFilterState node{};
  // The line must be read.
  bool flagged = false;
};

class LimitLineFilter {
 public:
  // A filter for these lower-case literals (ASCII, none holding a line
  // break, a carriage return or an escape). Too many to fit even by their
  // first three bytes: every line is flagged.
  explicit LimitLineFilter(const std::vector<std::string_view>& literals);

  // Reads raw output from `from` on, its state carried in `node` from the
  // output before it, and gives the first place whose line must be read
  // (where a literal ends, or an escape it cannot step over begins), or
  // `end`, with `node` the state there.
  const char* find(LimitFilterState& node, const char* from, const char* end) const;

 private:
  static constexpr size_t kWords = LimitFilterState{}.size();
  // The bit where each literal begins, and where each ends.
  LimitFilterState starts_{};
  LimitFilterState ends_{};
  // For each byte, the bits of the literals' places that it matches, letter
  // case aside; none for a line feed, an escape or a carriage return.
  std::array<LimitFilterState, 256> masks_{};
  // The first three bytes of each literal, with bit 0x20 set (lower case
  // for a letter), each repeated sixteen times: looked for sixteen places
  // at a time.
  struct alignas(16) Anchor {
    std::array<unsigned char, 48> bytes{};
    bool operator==(const Anchor&) const = default;
  };
  std::vector<Anchor> anchors_;
  bool flag_all_ = false;
};

// The filter of an agent's own and shared signatures and the fence marker,
// built once on first use and shared by every thread.
const LimitLineFilter& limit_line_filter(AgentKind agent);

// The filter of the agent's high-confidence signatures alone, the only ones
// a prompt printed without a newline is reported by; null when the agent
// has none. Built and shared as the one above.
const LimitLineFilter* limit_prompt_filter(AgentKind agent);

}  // namespace qh
