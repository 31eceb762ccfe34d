#include "limits/limit_detector.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "limits/limit_line_filter.h"
#include "limits/limit_signatures.h"
#include "limits/reset_time.h"
#include "limits/terminal_escapes.h"
#include "redact/redact.h"

namespace qh {

namespace {

constexpr size_t kDetectorMatchedMaxBytes = 300;
// The unterminated rest is read only from this many characters on.
constexpr size_t kDetectorRestMinChars = 20;
// Echoed pieces taken out of one text before it is given up as all echo.
constexpr int kDetectorEchoCutsMax = 64;

// Keys of typed input.
constexpr char kTypedBackspace = '\b';
constexpr char kTypedDelete = '\x7f';
constexpr char kTypedEraseLine = '\x15';
constexpr char kTypedEscape = '\x1b';
constexpr char kTypedBell = '\x07';

bool detector_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

LimitEvent build_limit_event(const LimitDetector& d, const LimitSignature& sig, std::string_view text, uint64_t now) {
  LimitEvent e;
  e.agent = d.agent;
  e.kind = sig.kind;
  e.source = LimitSource::PtyPattern;
  e.confidence = sig.confidence;
  e.resets_at_unix = limit_reset_time(text, now);
  e.matched = truncate_with_marker(redact_secrets(text).text, kDetectorMatchedMaxBytes);
  e.detected_at_unix = now;
  return e;
}

// Whether the line's last key came within the echo window; a clock that
// went backwards counts as no time at all.
bool typed_within_echo_window(const LimitDetector::TypedLine& line, uint64_t now) {
  // Output that repeats what was typed into the stream's program within this
  // many seconds (its echo) is not read as a limit.
  constexpr uint64_t kLimitEchoSeconds = 10;
  const uint64_t age = now > line.at_unix ? now - line.at_unix : 0;
  return age < kLimitEchoSeconds && !line.text.empty();
}

// Whether a line typed within the echo window holds `text`.
bool typed_recently(const LimitDetector& d, std::string_view text, uint64_t now) {
  return std::any_of(d.typed.begin(), d.typed.end(), [&](const LimitDetector::TypedLine& line) {
    return typed_within_echo_window(line, now) && line.text.find(text) != std::string::npos;
  });
}

bool any_typed_recently(const LimitDetector& d, uint64_t now) {
  return std::any_of(d.typed.begin(), d.typed.end(),
                     [&](const LimitDetector::TypedLine& line) { return typed_within_echo_window(line, now); });
}

// The first signature, in table order, that matches `text` outside what
// echoes typed input: a match that was typed is cut out and the pieces on
// either side of it are matched again.
const LimitSignature* match_outside_echo(const LimitDetector& d, std::string_view text, uint64_t now) {
  if (!any_typed_recently(d, now)) return match_limit_signature(d.agent, text);
  const LimitSignature* first = nullptr;
  std::vector<std::string_view> pieces = {text};
  int cuts = 0;
  while (!pieces.empty() && cuts < kDetectorEchoCutsMax) {
    const std::string_view piece = pieces.back();
    pieces.pop_back();
    const auto hit = match_limit_signature_at(d.agent, piece);
    if (!hit) continue;
    if (!typed_recently(d, piece.substr(hit->begin, hit->end - hit->begin), now)) {
      if (!first || hit->signature < first) first = hit->signature;
      continue;
    }
    ++cuts;
    pieces.push_back(piece.substr(0, hit->begin));
    pieces.push_back(piece.substr(hit->end));
  }
  return first;
}

// The repeat check, the record in `recent`, and the competition with the
// chunk's candidate.
void offer_limit_event(LimitDetector& d, const LimitSignature& sig, std::string_view text, uint64_t now,
                       std::optional<LimitEvent>& candidate) {
  // The same kind of limit is not reported again within this many seconds
  // unless with a higher confidence.
  constexpr uint64_t kLimitRepeatSeconds = 60;
  auto& seen = d.recent[static_cast<size_t>(sig.kind)];
  if (seen && seen->confidence >= sig.confidence) {
    // A clock that went backwards counts as no time at all.
    const uint64_t elapsed = now > seen->detected_at_unix ? now - seen->detected_at_unix : 0;
    if (elapsed < kLimitRepeatSeconds) return;
  }
  seen = LimitDetector::Seen{now, sig.confidence};
  LimitEvent event = build_limit_event(d, sig, text, now);
  if (!candidate || event.confidence >= candidate->confidence) candidate = std::move(event);
}

// One complete line, its "\n" already gone.
void scan_limit_line(LimitDetector& d, std::string_view raw, uint64_t now, std::optional<LimitEvent>& candidate) {
  std::string owned;
  std::string_view line = raw;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) {
    owned.assign(line);
    owned.erase(std::remove(owned.begin(), owned.end(), '\r'), owned.end());
    line = owned;
  }
  std::string stripped;
  if (line.find('\x1b') != std::string_view::npos) {
    stripped = strip_terminal_escapes(line);
    line = stripped;
  }
  line = trim(line);
  if (line.empty()) return;
  if (line.starts_with("```")) {
    d.in_fence = !d.in_fence;
    return;
  }
  if (d.in_fence) return;
  const char first = line.front();
  if (first == '>' || first == '#' || first == '+' || first == '-' || line.starts_with("//")) return;
  if (const LimitSignature* sig = match_outside_echo(d, line, now)) offer_limit_event(d, *sig, line, now, candidate);
}

// Keeps the output after the last newline, cut to its last
// kLimitPendingMaxBytes bytes moved forward to a character boundary.
// Whether anything was cut away.
bool keep_limit_pending(LimitDetector& d, std::string_view tail) {
  if (tail.size() >= kLimitPendingMaxBytes) {
    size_t start = tail.size() - kLimitPendingMaxBytes;
    while (start < tail.size() && detector_is_continuation(tail[start])) ++start;
    d.pending.assign(tail.substr(start));
    return true;
  }
  d.pending.append(tail);
  if (d.pending.size() <= kLimitPendingMaxBytes) return false;
  size_t start = d.pending.size() - kLimitPendingMaxBytes;
  while (start < d.pending.size() && detector_is_continuation(d.pending[start])) ++start;
  d.pending.erase(0, start);
  return true;
}

// A prompt printed without a newline: only the text after the last redraw,
// and only a high-confidence signature.
void scan_limit_rest(LimitDetector& d, uint64_t now, std::optional<LimitEvent>& candidate) {
  if (d.in_fence || d.pending.size() < kDetectorRestMinChars) return;
  // Without a high-confidence literal anywhere in it, as the filter reads
  // it from its start, nothing in the rest can be reported: it is neither
  // stripped nor matched.
  const LimitLineFilter* prompt = limit_prompt_filter(d.agent);
  if (prompt == nullptr) return;
  LimitFilterState node{};
  const char* const kept_end = d.pending.data() + d.pending.size();
  if (prompt->find(node, d.pending.data(), kept_end) == kept_end) return;
  const std::string stripped = strip_terminal_escapes(d.pending);
  std::string_view rest = stripped;
  if (const size_t nl = rest.rfind('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  rest = trim(rest);
  // A character is at most four bytes: only a shorter rest needs counting.
  if (rest.size() < kDetectorRestMinChars ||
      (rest.size() < 4 * kDetectorRestMinChars && utf8_char_count(rest) < kDetectorRestMinChars)) {
    return;
  }
  const LimitSignature* sig = match_outside_echo(d, rest, now);
  if (sig && sig->confidence == LimitConfidence::High) offer_limit_event(d, *sig, rest, now, candidate);
}

// Where typed input stands between two keys: an escape sequence may run on
// into the next byte, never into the next write.
enum class TypedEscape { None, Started, Control, Command, CommandEnd, OneMore };

LimitDetector::TypedLine& open_typed_line(LimitDetector& d, uint64_t now) {
  if (d.typed.empty() || d.typed.back().ended) {
    if (d.typed.size() >= kLimitTypedMaxLines) d.typed.pop_front();
    d.typed.push_back({});
  }
  d.typed.back().at_unix = now;
  return d.typed.back();
}

// Ends the open line, unless nothing was typed on it.
void end_typed_line(LimitDetector& d) {
  if (!d.typed.empty() && !d.typed.back().text.empty()) d.typed.back().ended = true;
}

void take_back_typed_char(std::string& text) {
  while (!text.empty() && detector_is_continuation(text.back())) text.pop_back();
  if (!text.empty()) text.pop_back();
}

}  // namespace

std::optional<LimitEvent> detect_usage_limit(LimitDetector& d, std::string_view chunk, uint64_t now_unix) {
  std::optional<LimitEvent> candidate;
  const LimitLineFilter& filter = limit_line_filter(d.agent);
  const char* const end = chunk.data() + chunk.size();
  // Only the lines the filter flags are decoded and read. Each on its own: a
  // line feed is never part of a character, so this reads as decoding the
  // whole chunk would.
  for (const char* pos = chunk.data(); pos < end;) {
    const char* at = d.scan.flagged ? pos : filter.find(d.scan.node, pos, end);
    if (at == end) break;
    const size_t from = static_cast<size_t>(at - chunk.data());
    const size_t nl = chunk.find('\n', from);
    if (nl == std::string_view::npos) {
      d.scan.flagged = true;  // the unterminated rest
      break;
    }
    // The line begins after the line feed before it; without one, it began
    // in earlier output.
    const size_t before = from == 0 ? std::string_view::npos : chunk.rfind('\n', from - 1);
    const bool runs_on = before == std::string_view::npos;
    const size_t start = runs_on ? 0 : before + 1;
    const std::string piece = utf8_lossy(chunk.substr(start, nl - start));
    if (runs_on && !d.pending.empty()) {
      std::string line = std::move(d.pending);
      d.pending.clear();
      line.append(piece);
      scan_limit_line(d, line, now_unix, candidate);
    } else {
      scan_limit_line(d, piece, now_unix, candidate);
    }
    d.scan = LimitLineScan{};
    pos = chunk.data() + nl + 1;
  }
  const size_t last_nl = chunk.rfind('\n');
  if (last_nl != std::string_view::npos) d.pending.clear();
  const std::string_view tail = last_nl == std::string_view::npos ? chunk : chunk.substr(last_nl + 1);
  if (keep_limit_pending(d, utf8_lossy(tail))) {
    // The line has lost its start, perhaps inside an escape: what is kept is
    // looked at again from its own start, as it will be read.
    d.scan = LimitLineScan{};
    const char* kept = d.pending.data();
    if (filter.find(d.scan.node, kept, kept + d.pending.size()) != kept + d.pending.size()) d.scan.flagged = true;
  }
  if (d.scan.flagged) scan_limit_rest(d, now_unix, candidate);
  return candidate;
}

void limit_detector_note_input(LimitDetector& d, std::string_view bytes, uint64_t now_unix) {
  if (bytes.empty()) return;
  LimitDetector::TypedLine* line = &open_typed_line(d, now_unix);
  TypedEscape escape = TypedEscape::None;
  for (const char c : bytes) {
    switch (escape) {
      case TypedEscape::Started:
        escape = c == '['   ? TypedEscape::Control
                 : c == ']' ? TypedEscape::Command
                 : c == 'O' ? TypedEscape::OneMore
                            : TypedEscape::None;
        continue;
      case TypedEscape::Control:
        // Parameters and intermediates, up to the final byte.
        if (static_cast<unsigned char>(c) >= '@' && static_cast<unsigned char>(c) <= '~') escape = TypedEscape::None;
        continue;
      case TypedEscape::Command:
        if (c == kTypedBell) escape = TypedEscape::None;
        if (c == kTypedEscape) escape = TypedEscape::CommandEnd;
        continue;
      case TypedEscape::CommandEnd:
      case TypedEscape::OneMore: escape = TypedEscape::None; continue;
      case TypedEscape::None: break;
    }
    if (c == '\r' || c == '\n' || c == kTypedEraseLine) {
      end_typed_line(d);
      line = &open_typed_line(d, now_unix);
    } else if (c == kTypedBackspace || c == kTypedDelete) {
      take_back_typed_char(line->text);
    } else if (c == kTypedEscape) {
      escape = TypedEscape::Started;
    } else if (c == '\t' || !is_ascii_control(c)) {
      if (line->text.size() >= kLimitTypedMaxBytes) line->text.erase(0, kLimitTypedMaxBytes / 2);
      line->text.push_back(c);
    }
  }
}

std::optional<LimitEvent> detect_usage_limit_in_text(AgentKind agent, std::string_view text, uint64_t now_unix) {
  LimitDetector detector(agent);
  std::string whole(text);
  whole += '\n';
  return detect_usage_limit(detector, whole, now_unix);
}

}  // namespace qh
