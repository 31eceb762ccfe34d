#include "limits/limit_detector.h"

#include <algorithm>

#include "core/text.h"
#include "limits/limit_signatures.h"
#include "limits/reset_time.h"
#include "limits/terminal_escapes.h"
#include "redact/redact.h"

namespace qh {

namespace {

constexpr size_t kMatchedMaxBytes = 300;
// The unterminated rest is read only from this many characters on.
constexpr size_t kRestMinChars = 20;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

LimitEvent build_event(const LimitDetector& d, const LimitSignature& sig, std::string_view text, uint64_t now) {
  LimitEvent e;
  e.agent = d.agent;
  e.kind = sig.kind;
  e.source = LimitSource::PtyPattern;
  e.confidence = sig.confidence;
  e.resets_at_unix = limit_reset_time(text, now);
  e.matched = truncate_with_marker(redact_secrets(text).text, kMatchedMaxBytes);
  e.detected_at_unix = now;
  return e;
}

// The repeat check, the record in `recent`, and the competition with the
// chunk's candidate.
void offer(LimitDetector& d, const LimitSignature& sig, std::string_view text, uint64_t now,
           std::optional<LimitEvent>& candidate) {
  auto& seen = d.recent[static_cast<size_t>(sig.kind)];
  if (seen && seen->confidence >= sig.confidence) {
    // A clock that went backwards counts as no time at all.
    const uint64_t elapsed = now > seen->detected_at_unix ? now - seen->detected_at_unix : 0;
    if (elapsed < kLimitRepeatSeconds) return;
  }
  seen = LimitDetector::Seen{now, sig.confidence};
  LimitEvent event = build_event(d, sig, text, now);
  if (!candidate || event.confidence >= candidate->confidence) candidate = std::move(event);
}

// One complete line, its "\n" already gone.
void scan_line(LimitDetector& d, std::string_view raw, uint64_t now, std::optional<LimitEvent>& candidate) {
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
  if (const LimitSignature* sig = match_limit_signature(d.agent, line)) offer(d, *sig, line, now, candidate);
}

// Keeps the output after the last newline, cut to its last
// kLimitPendingMaxBytes bytes moved forward to a character boundary.
void keep_pending(LimitDetector& d, std::string_view tail) {
  if (tail.size() >= kLimitPendingMaxBytes) {
    size_t start = tail.size() - kLimitPendingMaxBytes;
    while (start < tail.size() && is_continuation(tail[start])) ++start;
    d.pending.assign(tail.substr(start));
    return;
  }
  d.pending.append(tail);
  if (d.pending.size() <= kLimitPendingMaxBytes) return;
  size_t start = d.pending.size() - kLimitPendingMaxBytes;
  while (start < d.pending.size() && is_continuation(d.pending[start])) ++start;
  d.pending.erase(0, start);
}

// A prompt printed without a newline: only the text after the last redraw,
// and only a high-confidence signature.
void scan_rest(LimitDetector& d, uint64_t now, std::optional<LimitEvent>& candidate) {
  if (d.in_fence || d.pending.size() < kRestMinChars) return;
  const std::string stripped = strip_terminal_escapes(d.pending);
  std::string_view rest = stripped;
  if (const size_t nl = rest.rfind('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  rest = trim(rest);
  if (rest.size() < kRestMinChars || utf8_char_count(rest) < kRestMinChars) return;
  const LimitSignature* sig = match_limit_signature(d.agent, rest);
  if (sig && sig->confidence == LimitConfidence::High) offer(d, *sig, rest, now, candidate);
}

}  // namespace

std::optional<LimitEvent> detect_usage_limit(LimitDetector& d, std::string_view chunk, uint64_t now_unix) {
  std::optional<LimitEvent> candidate;
  const std::string text = utf8_lossy(chunk);
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string_view piece(text.data() + pos, nl - pos);
    if (d.pending.empty()) {
      scan_line(d, piece, now_unix, candidate);
      continue;
    }
    std::string line = std::move(d.pending);
    d.pending.clear();
    line.append(piece);
    scan_line(d, line, now_unix, candidate);
  }
  keep_pending(d, std::string_view(text).substr(pos));
  scan_rest(d, now_unix, candidate);
  return candidate;
}

std::optional<LimitEvent> detect_usage_limit_in_text(AgentKind agent, std::string_view text, uint64_t now_unix) {
  LimitDetector detector(agent);
  std::string whole(text);
  whole += '\n';
  return detect_usage_limit(detector, whole, now_unix);
}

}  // namespace qh
