#pragma once
// A quick look at an agent's raw terminal output that finds the few lines
// the limit detector must read: those that, once their terminal escapes are
// stripped, could hold one of the agent's signatures or open or close a
// fenced block. Every other line is passed over without being decoded,
// stripped or matched.
//
// It is one automaton over the raw bytes that looks for a literal each of
// those texts holds (the signatures' own, and three backticks), letter case
// aside, and steps over what stripping takes away: carriage returns, control
// sequences, character-set choices, keypad modes and terminated
// operating-system commands; a redraw breaks a literal as the line feed it
// becomes does. Anything it cannot read that way with certainty (an escape
// of another shape, one cut off by the end of the output so far) makes the
// line one to read. It never passes over a line the detector would act on.

#include <cstdint>
#include <string_view>
#include <vector>

#include "adapters/agent_kind.h"

namespace qh {

// Where the look stands in the current line.
struct LimitLineScan {
  // The automaton's state; a line feed takes it back to the start.
  uint8_t node = 0;
  // The line must be read.
  bool flagged = false;
};

class LimitLineFilter {
 public:
  // An automaton for these lower-case literals (ASCII, none holding a line
  // break, a carriage return or an escape). Too many for one automaton:
  // every line is flagged.
  explicit LimitLineFilter(const std::vector<std::string_view>& literals);

  // Reads raw output from `from` on, its state carried in `node` from the
  // output before it, and gives the first place whose line must be read
  // (where a literal ends, or an escape it cannot step over begins), or
  // `end`, with `node` the state there.
  const char* find(uint8_t& node, const char* from, const char* end) const;

 private:
  // 256 entries per state: the next state, or a mark at or above the first
  // mark.
  std::vector<uint8_t> next_;
};

// The filter of an agent's own and shared signatures and the fence marker,
// built once on first use and shared by every thread.
const LimitLineFilter& limit_line_filter(AgentKind agent);

}  // namespace qh
