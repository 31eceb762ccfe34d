#include "limits/limit_line_filter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/never_destroyed.h"
#include "limits/limit_signatures.h"

namespace qh {

namespace {

// Each word of the state holds literals of at most this many bytes in all,
// with one spare bit between two of them.
constexpr size_t kFilterWordBits = 64;
// A literal is looked for by at least this many of its first bytes.
constexpr size_t kFilterMinPrefix = 3;

constexpr unsigned char kFilterEscape = 0x1B;
constexpr unsigned char kFilterBell = 0x07;
constexpr unsigned char kFilterReturn = '\r';
constexpr unsigned char kFilterLineFeed = '\n';

// Plain vector types: SSE2 on x86-64, NEON on arm64.
using FilterBytes = unsigned char __attribute__((vector_size(16)));
constexpr size_t kFilterBlock = sizeof(FilterBytes);
// Letters compare as lower case once this bit is set in every byte (other
// bytes may then compare equal too: a look more, never one less).
constexpr unsigned char kFilterFoldBit = 0x20;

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
    const bool redraw = *q == 'G' || *q == 'H' || *q == 'f' || *q == 'J' || *q == 'K';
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

namespace {

// The literals to look for when each is cut to its first `max_bytes`: none
// that holds another (a line with it holds the other too), no repeats, the
// longest first.
std::vector<std::string_view> filter_cut_literals(const std::vector<std::string_view>& literals, size_t max_bytes) {
  std::vector<std::string_view> cut;
  for (std::string_view literal : literals) cut.push_back(literal.substr(0, max_bytes));
  std::sort(cut.begin(), cut.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < cut.size(); ++i) {
    const bool holds_another = std::any_of(cut.begin() + static_cast<std::ptrdiff_t>(i) + 1, cut.end(),
                                           [&](std::string_view shorter) { return cut[i].find(shorter) != cut[i].npos; });
    if (!holds_another) kept.push_back(cut[i]);
  }
  return kept;
}

// The first bit of each literal, the longest first into the first word with
// room for it and a spare bit before it; none when they do not fit.
std::optional<std::vector<std::pair<size_t, size_t>>> filter_place_literals(
    const std::vector<std::string_view>& literals, size_t words) {
  std::vector<size_t> used(words, 0);
  std::vector<std::pair<size_t, size_t>> places;  // word, bit
  for (std::string_view literal : literals) {
    size_t w = 0;
    while (w < words && (used[w] == 0 ? 0 : used[w] + 1) + literal.size() > kFilterWordBits) ++w;
    if (w == words) return std::nullopt;
    const size_t bit = used[w] == 0 ? 0 : used[w] + 1;
    places.emplace_back(w, bit);
    used[w] = bit + literal.size();
  }
  return places;
}

}  // namespace

LimitLineFilter::LimitLineFilter(const std::vector<std::string_view>& literals) {
  size_t longest = 0;
  for (std::string_view literal : literals) {
    filter_check(literal);
    longest = std::max(longest, literal.size());
  }
  // Whole literals when they fit, else each by as many of its first bytes
  // as lets them fit: a line holding a literal holds its first bytes too.
  for (size_t max_bytes = longest; max_bytes >= kFilterMinPrefix; --max_bytes) {
    const std::vector<std::string_view> cut = filter_cut_literals(literals, max_bytes);
    const auto places = filter_place_literals(cut, kWords);
    if (!places) continue;
    for (size_t i = 0; i < cut.size(); ++i) {
      Anchor anchor;
      for (size_t j = 0; j < anchor.bytes.size(); ++j) {
        anchor.bytes[j] = static_cast<unsigned char>(cut[i][j / kFilterBlock]) | kFilterFoldBit;
      }
      if (std::find(anchors_.begin(), anchors_.end(), anchor) == anchors_.end()) anchors_.push_back(anchor);
      const auto [word, bit] = (*places)[i];
      starts_[word] |= uint64_t{1} << bit;
      ends_[word] |= uint64_t{1} << (bit + cut[i].size() - 1);
      for (size_t j = 0; j < cut[i].size(); ++j) {
        const auto c = static_cast<unsigned char>(cut[i][j]);
        const uint64_t place = uint64_t{1} << (bit + j);
        masks_[c][word] |= place;
        if (c >= 'a' && c <= 'z') masks_[c - 'a' + 'A'][word] |= place;
      }
    }
    return;
  }
  flag_all_ = true;
}

namespace {

constexpr uint64_t kFilterOnes = 0x0101010101010101ULL;
constexpr uint64_t kFilterHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes in `word` is an escape or a carriage
// return: the bytes that need more than a step.
inline bool filter_has_special(uint64_t word) {
  const uint64_t esc = word ^ (kFilterOnes * kFilterEscape);
  const uint64_t ret = word ^ (kFilterOnes * kFilterReturn);
  return (((esc - kFilterOnes) & ~esc) | ((ret - kFilterOnes) & ~ret)) & kFilterHighs;
}

// The tables of one filter.
struct FilterTables {
  const LimitFilterState& starts;
  const LimitFilterState& ends;
  const std::array<LimitFilterState, 256>& masks;
};

// Each literal's prefix one byte longer where this byte continues it, and
// each literal begun anew. Shifted, a word holds a clear spare bit below
// every literal's first, so the add carries nowhere and compiles to one
// instruction.
inline void filter_advance(const FilterTables& t, LimitFilterState& state, unsigned char byte) {
  const LimitFilterState& mask = t.masks[byte];
  for (size_t w = 0; w < state.size(); ++w) state[w] = ((state[w] << 1) + t.starts[w]) & mask[w];
}

// Whether any literal's prefix is begun (word by word: no call to memcmp).
inline bool filter_any(const LimitFilterState& state) {
  uint64_t any = 0;
  for (const uint64_t word : state) any |= word;
  return any != 0;
}

inline bool filter_at_end(const FilterTables& t, const LimitFilterState& state) {
  uint64_t any = 0;
  for (size_t w = 0; w < state.size(); ++w) any |= state[w] & t.ends[w];
  return any != 0;
}

// One run of the filter over a stretch of output.
struct FilterRun {
  const unsigned char* p;
  const unsigned char* stop;
  LimitFilterState state;
  bool found = false;  // stopped at a place whose line must be read

  bool going() const { return !found && p < stop; }
};

// Eight bytes at once when none of them needs more than a step and no
// literal ends among them; whether it took them.
inline bool filter_take_eight(const FilterTables& t, FilterRun& run) {
  if (run.stop - run.p < 8) return false;
  uint64_t word;
  std::memcpy(&word, run.p, sizeof word);
  if (filter_has_special(word)) return false;
  LimitFilterState state = run.state;
  LimitFilterState seen{};
  for (size_t i = 0; i < 8; ++i) {
    filter_advance(t, state, run.p[i]);
    for (size_t w = 0; w < state.size(); ++w) seen[w] |= state[w];
  }
  if (filter_at_end(t, seen)) return false;  // the bytes one by one find where
  run.state = state;
  run.p += 8;
  return true;
}

// One byte: a step, or an escape stepped over, or the place found.
void filter_take_one(const FilterTables& t, FilterRun& run) {
  const unsigned char byte = *run.p;
  if (byte == kFilterReturn) {  // deleted before anything is read
    ++run.p;
    return;
  }
  if (byte == kFilterEscape) {
    const FilterEscape escape = filter_read_escape(run.p, run.stop);
    if (escape == FilterEscape::Removed) return;
    if (escape == FilterEscape::Redraw) {
      run.state = LimitFilterState{};  // a line feed once stripped
      return;
    }
    run.found = true;
    return;
  }
  filter_advance(t, run.state, byte);
  if (filter_at_end(t, run.state)) {
    run.found = true;
    return;
  }
  ++run.p;
}

void filter_finish(const FilterTables& t, FilterRun& run) {
  while (run.going()) {
    if (!filter_take_eight(t, run)) filter_take_one(t, run);
  }
}

// How far before an escape a literal whose anchor it splits can begin.
constexpr auto kAnchorReach = static_cast<std::ptrdiff_t>(kFilterMinPrefix - 1);

// Each literal's prefix one byte longer where this byte continues it; none
// begun anew.
inline void filter_continue(const FilterTables& t, LimitFilterState& state, unsigned char byte) {
  const LimitFilterState& mask = t.masks[byte];
  for (size_t w = 0; w < state.size(); ++w) state[w] = (state[w] << 1) & mask[w];
}

// How following literals already begun came out.
enum class FilterFollow { Found, Clear, OutputEnds };

// Follows the literals begun before `run.p` (its state) until each has ended
// or broken off, beginning none: Found with `run.p` where the line must be
// read, Clear once none is left, OutputEnds when the output ends first.
FilterFollow filter_follow(const FilterTables& t, FilterRun& run) {
  while (filter_any(run.state)) {
    if (run.p == run.stop) return FilterFollow::OutputEnds;
    if (*run.p == kFilterEscape || *run.p == kFilterReturn) {
      filter_take_one(t, run);
      if (run.found) return FilterFollow::Found;
      continue;
    }
    filter_continue(t, run.state, *run.p);
    if (filter_at_end(t, run.state)) return FilterFollow::Found;
    ++run.p;
  }
  return FilterFollow::Clear;
}

// What the escapes from `at` on do to the literals begun in the text from
// `text` to them.
struct FilterCrossing {
  // Where one of those literals ends, or an escape that cannot be stepped
  // over begins: the line must be read.
  const unsigned char* found = nullptr;
  // Else the first byte after the escapes, where the state is clear of
  // every literal begun before them; null when the output ends first.
  const unsigned char* after = nullptr;
};

FilterCrossing filter_cross(const FilterTables& t, const unsigned char* text, const unsigned char* at,
                            const unsigned char* stop) {
  FilterRun run{text, stop, {}};
  for (; run.p < at; ++run.p) filter_advance(t, run.state, *run.p);
  while (run.going() && (*run.p == kFilterEscape || *run.p == kFilterReturn)) filter_take_one(t, run);
  if (run.found) return {run.p, nullptr};
  const unsigned char* const after = run.p;
  // Those begun after the escapes show their anchors.
  switch (filter_follow(t, run)) {
    case FilterFollow::Found: return {run.p, nullptr};
    case FilterFollow::Clear: return {nullptr, after};
    case FilterFollow::OutputEnds: return {};
  }
  return {};
}

// Where the line holding `at` begins, knowing it is not before `line`.
// Escapes close together leave short stretches, looked through in place.
inline const unsigned char* filter_line_start(const unsigned char* line, const unsigned char* at) {
  constexpr std::ptrdiff_t kShort = 32;
  if (at - line > kShort) {
    const void* nl = memrchr(line, kFilterLineFeed, static_cast<size_t>(at - line));
    return nl != nullptr ? static_cast<const unsigned char*>(nl) + 1 : line;
  }
  for (const unsigned char* q = at; q > line; --q) {
    if (q[-1] == kFilterLineFeed) return q;
  }
  return line;
}

// Where in the sixteen bytes from `at` something may need a closer look:
// an escape, a carriage return, or the start of one of the anchors, letter
// case aside. Reads 18 bytes.
template <typename Anchors>
uint32_t filter_block_marks(const Anchors& anchors, const unsigned char* at) {
  FilterBytes b0, b1, b2;
  std::memcpy(&b0, at, kFilterBlock);
  std::memcpy(&b1, at + 1, kFilterBlock);
  std::memcpy(&b2, at + 2, kFilterBlock);
  auto marks = static_cast<FilterBytes>((b0 == kFilterEscape) | (b0 == kFilterReturn));
  b0 |= kFilterFoldBit;
  b1 |= kFilterFoldBit;
  b2 |= kFilterFoldBit;
  for (const auto& anchor : anchors) {
    FilterBytes a0, a1, a2;
    // Aligned, so that each compare reads its operand from memory.
    const auto* bytes = static_cast<const unsigned char*>(__builtin_assume_aligned(anchor.bytes.data(), kFilterBlock));
    std::memcpy(&a0, bytes, kFilterBlock);
    std::memcpy(&a1, bytes + kFilterBlock, kFilterBlock);
    std::memcpy(&a2, bytes + 2 * kFilterBlock, kFilterBlock);
    marks |= static_cast<FilterBytes>((b0 == a0) & (b1 == a1) & (b2 == a2));
  }
  uint64_t half[2];
  std::memcpy(half, &marks, sizeof half);
  if ((half[0] | half[1]) == 0) return kFilterBlock;
  // Each byte of the marks is all ones or all zeros; the first set one.
  const int bit = half[0] != 0 ? __builtin_ctzll(half[0]) : 64 + __builtin_ctzll(half[1]);
  return static_cast<uint32_t>(bit / 8);
}

}  // namespace

const char* LimitLineFilter::find(LimitFilterState& node, const char* from, const char* end) const {
  if (flag_all_) return from;
  const FilterTables tables{starts_, ends_, masks_};
  const auto* p = reinterpret_cast<const unsigned char*>(from);
  const auto* const stop = reinterpret_cast<const unsigned char*>(end);
  const auto line_feed_from = [&](const unsigned char* at) {
    const void* nl = std::memchr(at, kFilterLineFeed, static_cast<size_t>(stop - at));
    return nl != nullptr ? static_cast<const unsigned char*>(nl) : stop;
  };
  // Every byte stepped from `at` (a place where the state is `state`)
  // through the next line feed; where the line must be read, or null.
  const auto step_line = [&](const unsigned char* at, const LimitFilterState& state,
                             const unsigned char*& after) -> const unsigned char* {
    const unsigned char* nl = line_feed_from(at);
    FilterRun run{at, nl == stop ? stop : nl + 1, state};
    filter_finish(tables, run);
    if (run.found) return run.p;
    node = run.state;
    after = run.stop;
    return nullptr;
  };
  // The literals the output before left begun, followed to their ends;
  // those begun from here on show their anchors. When the output ends
  // first, its state is that of the whole line in progress.
  if (filter_any(node)) {
    FilterRun run{p, stop, node};
    switch (filter_follow(tables, run)) {
      case FilterFollow::Found: return reinterpret_cast<const char*>(run.p);
      case FilterFollow::Clear: break;
      case FilterFollow::OutputEnds:
        if (const unsigned char* found = step_line(p, node, p)) return reinterpret_cast<const char*>(found);
        if (p == stop) return end;
        break;
    }
  }
  // From here the state at `p` is clear, and `line` is where the state was
  // last known clear at or before it, with no line feed in between but a
  // line's own. A literal without an escape or a carriage return inside
  // shows its anchor in the raw bytes; only around the marks of a block is
  // there anything to step.
  const unsigned char* line = p;
  while (stop - p >= static_cast<std::ptrdiff_t>(kFilterBlock + 2)) {
    const uint32_t mark = filter_block_marks(anchors_, p);
    if (mark == kFilterBlock) {
      p += kFilterBlock;
      continue;
    }
    const unsigned char* at = p + mark;
    line = filter_line_start(line, at);
    if (*at == kFilterEscape || *at == kFilterReturn) {
      // Escapes (or carriage returns) in a line without an anchor before
      // them: only a literal whose anchor they split can run across them.
      const unsigned char* text = at - line > kAnchorReach ? at - kAnchorReach : line;
      const FilterCrossing crossing = filter_cross(tables, text, at, stop);
      if (crossing.found != nullptr) return reinterpret_cast<const char*>(crossing.found);
      if (crossing.after != nullptr) {
        p = line = crossing.after;
        continue;
      }
    } else {
      // An anchor: the literals that begin at it, followed to their ends.
      // Those begun before it are behind, those begun after it show their
      // own anchors.
      FilterRun begun{at + 1, stop, {}};
      filter_advance(tables, begun.state, *at);
      const FilterFollow followed = filter_follow(tables, begun);
      if (followed == FilterFollow::Found) return reinterpret_cast<const char*>(begun.p);
      if (followed == FilterFollow::Clear) {
        p = line = at + 1;
        continue;
      }
    }
    // The output ends before that is known: the line byte by byte.
    if (const unsigned char* found = step_line(line, {}, p)) return reinterpret_cast<const char*>(found);
    if (p == stop) return end;  // the output ended inside the line
    line = p;
  }
  // The last bytes, too few for a block: byte by byte, which leaves the
  // state for the output after them. From the start of their line, or from
  // two bytes before them if that is later: a literal begun earlier would
  // have shown its anchor in the blocks.
  line = filter_line_start(line, p);
  if (p - line > kAnchorReach) line = p - kAnchorReach;
  node = {};
  while (line < stop) {
    if (const unsigned char* found = step_line(line, {}, line)) return reinterpret_cast<const char*>(found);
  }
  return end;
}

namespace {

// Which of an agent's signatures a filter looks for.
enum class FilterFor { Lines, Prompts };

// The agent's filter of one kind, built on its first use (a detector reads
// for one agent) and shared by every thread; null when it has no literal to
// look for. Lines look for the agent's own and shared signatures and the
// fence marker; prompts for the high-confidence signatures alone.
const LimitLineFilter* agent_filter(AgentKind agent, FilterFor kind) {
  static std::array<std::array<std::once_flag, kAllAgents.size()>, 2> built;
  static NeverDestroyed<std::array<std::array<std::optional<LimitLineFilter>, kAllAgents.size()>, 2>> held_filters;
  auto& filters = *held_filters;
  const auto k = static_cast<size_t>(kind);
  const auto i = static_cast<size_t>(agent);
  std::call_once(built[k][i], [&] {
    std::vector<std::string_view> literals;
    if (kind == FilterFor::Lines) literals.push_back(kFilterFenceMarker);
    for (const LimitSignature& s : limit_signatures()) {
      if (s.agent && *s.agent != agent) continue;
      if (kind == FilterFor::Prompts && s.confidence != LimitConfidence::High) continue;
      literals.push_back(s.literal);
    }
    if (!literals.empty()) filters[k][i].emplace(literals);
  });
  return filters[k][i] ? &*filters[k][i] : nullptr;
}

}  // namespace

const LimitLineFilter& limit_line_filter(AgentKind agent) { return *agent_filter(agent, FilterFor::Lines); }

const LimitLineFilter* limit_prompt_filter(AgentKind agent) { return agent_filter(agent, FilterFor::Prompts); }

}  // namespace qh
