#include "limits/limit_line_filter.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "limits/limit_signatures.h"

namespace qh {

namespace {

// Entries of the automaton at or above the first mark stop the fast loop.
constexpr unsigned kFilterFirstMark = 254;
constexpr uint8_t kFilterMatchMark = 254;
constexpr uint8_t kFilterEscapeMark = 255;
constexpr size_t kFilterMaxStates = kFilterFirstMark;

constexpr unsigned char kFilterEscape = 0x1B;
constexpr unsigned char kFilterBell = 0x07;
constexpr unsigned char kFilterReturn = '\r';
constexpr unsigned char kFilterLineFeed = '\n';

// A fenced block opens and closes on a line that begins with this.
constexpr std::string_view kFilterFenceMarker = "```";

constexpr unsigned char filter_fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr bool filter_is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool filter_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void filter_refuse(std::string_view literal, const char* why) {
  std::fprintf(stderr, "quillhart: built-in limit literal %.*s %s\n", static_cast<int>(literal.size()), literal.data(),
               why);
  std::abort();
}

void filter_check(std::string_view literal) {
  if (literal.empty()) filter_refuse(literal, "is empty");
  for (const char ch : literal) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == kFilterEscape || c == kFilterReturn || c == kFilterLineFeed) {
      filter_refuse(literal, "holds a byte the filter cannot look for");
    }
    if (filter_fold(c) != c) filter_refuse(literal, "is not lower-case");
    // Case folding gives these two partners outside ASCII (U+212A, U+017F).
    if (c == 'k' || c == 's') filter_refuse(literal, "holds a letter with a partner outside ASCII");
  }
}

// The first byte from `p` on that is not a carriage return (those are gone
// before escapes are read), or `end`.
const unsigned char* filter_skip_returns(const unsigned char* p, const unsigned char* end) {
  while (p < end && *p == kFilterReturn) ++p;
  return p;
}

enum class FilterEscape { Removed, Redraw, Unsure };

// Reads the escape that starts at `p` (its ESC byte) as stripping would and,
// unless unsure, moves `p` past it.
FilterEscape filter_read_escape(const unsigned char*& p, const unsigned char* end) {
  const unsigned char* q = filter_skip_returns(p + 1, end);
  if (q == end) return FilterEscape::Unsure;
  const unsigned char kind = *q;
  if (kind == '[') {
    q = filter_skip_returns(q + 1, end);
    while (q < end && (filter_is_digit(*q) || *q == ';' || *q == '?')) q = filter_skip_returns(q + 1, end);
    if (q == end || !filter_is_letter(*q)) return FilterEscape::Unsure;
    const bool redraw = std::strchr("GHfJK", *q) != nullptr;
    p = q + 1;
    return redraw ? FilterEscape::Redraw : FilterEscape::Removed;
  }
  if (kind == '(' || kind == ')') {
    q = filter_skip_returns(q + 1, end);
    if (q == end || !(filter_is_letter(*q) || filter_is_digit(*q))) return FilterEscape::Unsure;
    p = q + 1;
    return FilterEscape::Removed;
  }
  if (kind == '=' || kind == '>') {
    p = q + 1;
    return FilterEscape::Removed;
  }
  if (kind == ']') {
    // The command's text runs to a bell or to ESC "\"; another escape inside
    // it is one a redraw could change, and the line is read instead.
    ++q;
    while (q < end && *q != kFilterBell && *q != kFilterEscape && *q != kFilterLineFeed) ++q;
    if (q == end || *q == kFilterLineFeed) return FilterEscape::Unsure;
    if (*q == kFilterBell) {
      p = q + 1;
      return FilterEscape::Removed;
    }
    const unsigned char* r = filter_skip_returns(q + 1, end);
    if (r == end || *r != '\\') return FilterEscape::Unsure;
    p = r + 1;
    return FilterEscape::Removed;
  }
  return FilterEscape::Unsure;
}

}  // namespace

LimitLineFilter::LimitLineFilter(const std::vector<std::string_view>& literals) {
  // Aho-Corasick: a trie of the literals, then the failure links that turn
  // it into an automaton over every byte.
  std::vector<std::array<int, 256>> go(1);
  go[0].fill(-1);
  std::vector<bool> ends(1, false);
  for (std::string_view literal : literals) {
    filter_check(literal);
    size_t state = 0;
    for (const char ch : literal) {
      const auto c = static_cast<unsigned char>(ch);
      if (go[state][c] < 0) {
        go[state][c] = static_cast<int>(go.size());
        go.emplace_back().fill(-1);
        ends.push_back(false);
      }
      state = static_cast<size_t>(go[state][c]);
    }
    ends[state] = true;
  }
  if (go.size() > kFilterMaxStates) return;  // every line flagged
  std::vector<int> fail(go.size(), 0);
  std::deque<size_t> queue;
  for (auto& target : go[0]) {
    if (target < 0) {
      target = 0;
    } else {
      queue.push_back(static_cast<size_t>(target));
    }
  }
  while (!queue.empty()) {
    const size_t state = queue.front();
    queue.pop_front();
    ends[state] = ends[state] || ends[static_cast<size_t>(fail[state])];
    for (size_t c = 0; c < 256; ++c) {
      const int child = go[state][c];
      const int via_fail = go[static_cast<size_t>(fail[state])][c];
      if (child < 0) {
        go[state][c] = via_fail;
      } else {
        fail[static_cast<size_t>(child)] = via_fail;
        queue.push_back(static_cast<size_t>(child));
      }
    }
  }
  next_.assign(go.size() * 256, 0);
  for (size_t state = 0; state < go.size(); ++state) {
    for (size_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      uint8_t& entry = next_[(state << 8) | b];
      if (byte == kFilterLineFeed) {
        entry = 0;
      } else if (byte == kFilterEscape) {
        entry = kFilterEscapeMark;
      } else if (byte == kFilterReturn) {
        entry = static_cast<uint8_t>(state);  // deleted before anything is read
      } else {
        const auto target = static_cast<size_t>(go[state][filter_fold(byte)]);
        entry = ends[target] ? kFilterMatchMark : static_cast<uint8_t>(target);
      }
    }
  }
}

namespace {

// Output from this long on is read as two halves side by side.
constexpr size_t kFilterSplitBytes = 512;

// One run of the automaton over a stretch of output.
struct FilterRun {
  const unsigned char* p;
  const unsigned char* stop;
  unsigned state;
  bool found = false;  // stopped at a place whose line must be read

  bool going() const { return !found && p < stop; }
};

// Acts on a mark met at run.p: steps over an escape the filter can read,
// else the run has found its place.
void filter_take_mark(FilterRun& run, unsigned entry) {
  if (entry == kFilterEscapeMark) {
    const FilterEscape escape = filter_read_escape(run.p, run.stop);
    if (escape == FilterEscape::Removed) return;
    if (escape == FilterEscape::Redraw) {
      run.state = 0;  // a line feed once stripped
      return;
    }
  }
  run.found = true;
}

// One byte: the entry read for it from the automaton's table.
inline void filter_step(FilterRun& run, unsigned entry) {
  if (entry < kFilterFirstMark) {
    run.state = entry;
    ++run.p;
  } else {
    filter_take_mark(run, entry);
  }
}

inline unsigned filter_entry(const uint8_t* table, const FilterRun& run) { return table[(run.state << 8) | *run.p]; }

void filter_finish(const uint8_t* table, FilterRun& run) {
  while (run.going()) filter_step(run, filter_entry(table, run));
}

}  // namespace

const char* LimitLineFilter::find(uint8_t& node, const char* from, const char* end) const {
  if (next_.empty()) return from;
  const uint8_t* table = next_.data();
  const auto* begin = reinterpret_cast<const unsigned char*>(from);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  FilterRun first{begin, stop, node};
  FilterRun second{stop, stop, 0};
  // Each step waits for the table entry the step before it read; two runs
  // over the two halves of the output (split at a line feed, where the
  // automaton starts afresh) wait side by side.
  const size_t size = static_cast<size_t>(stop - begin);
  if (size >= kFilterSplitBytes) {
    const void* split = std::memchr(begin + size / 2, kFilterLineFeed, size - size / 2);
    if (split != nullptr) {
      first.stop = static_cast<const unsigned char*>(split) + 1;
      second.p = first.stop;
    }
  }
  while (first.going() && second.going()) {
    const unsigned a = filter_entry(table, first);
    const unsigned b = filter_entry(table, second);
    filter_step(first, a);
    filter_step(second, b);
  }
  filter_finish(table, first);
  if (first.found) return reinterpret_cast<const char*>(first.p);
  if (first.stop == stop) {
    node = static_cast<uint8_t>(first.state);
    return end;
  }
  filter_finish(table, second);
  if (second.found) return reinterpret_cast<const char*>(second.p);
  node = static_cast<uint8_t>(second.state);
  return end;
}

const LimitLineFilter& limit_line_filter(AgentKind agent) {
  // Each agent's on its first use: a detector reads for one agent.
  static std::array<std::once_flag, kAllAgents.size()> built;
  static std::array<std::optional<LimitLineFilter>, kAllAgents.size()> filters;
  const auto i = static_cast<size_t>(agent);
  std::call_once(built[i], [&] {
    std::vector<std::string_view> literals = {kFilterFenceMarker};
    for (const LimitSignature& s : limit_signatures()) {
      if (!s.agent || *s.agent == agent) literals.push_back(s.literal);
    }
    filters[i].emplace(literals);
  });
  return *filters[i];
}

}  // namespace qh
