/*
 * Implements the UTF-8 toolkit around one checker: utf8_sequence_length tests a sequence against
 * the well-formed byte ranges and, on failure, gives the length of the maximal invalid prefix.
 * decode_at turns a checked sequence into a code point. utf8_char_at, utf8_lossy, is_valid_utf8
 * and trim all step by that length, so every invalid run counts as one character and becomes one
 * U+FFFD. Escaping builds on is_control_char, and the line helpers build on TextLines. Splitting,
 * case, number parsing and size formatting work on bytes.
 */
#include "core/text.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <charconv>

namespace qh {

namespace {

// The replacement character written once for each invalid run, matching the 0xFFFD code point that
// utf8_char_at reports.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or the length of the
// maximal prefix of a well-formed sequence as a negative number (at least 1),
// so that an invalid run is replaced by exactly one U+FFFD.
int utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // C0, C1 and F5 to FF can never lead a sequence. A stray continuation byte (80 to BF) also falls
  // to the final else, so each of these is a one-byte run.
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or above next, which rules out overlong three-byte forms. ED stops at 9F, which
    // excludes the surrogates D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs 90 or above next, which rules out overlong four-byte forms.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  // Only the first continuation byte uses the narrowed range; later ones are 80 to BF. Example:
  // "E2 28 A1" fails at k=1 and returns -1, so only E2 is replaced and 28 is read again as "(".
  // "E2 82" at the text's end returns -2, one run covering both bytes.
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return need + 1;
}

uint32_t decode_at(std::string_view s, size_t i, int len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // The mask keeps the lead byte's payload bits: 0x1F for len 2, 0x0F for len 3 and 0x07 for len
  // 4. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Whether the code point is one of the ASCII characters in `allowed`.
bool listed_in(std::string_view allowed, char32_t cp) {
  // The cp < 0x80 test matters because without it U+0109 would truncate to byte 0x09 and match a
  // listed tab.
  return cp < 0x80 && allowed.find(static_cast<char>(cp)) != std::string_view::npos;
}

}  // namespace

bool has_control_code(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    // Invalid runs never count; they decode to U+FFFD, which is not a control code.
    if (c.valid && is_control_code(c.code_point) && !listed_in(allowed, c.code_point)) return true;
    i += c.size;
  }
  return false;
}

bool is_control_char(char32_t cp) {
  return is_control_code(cp) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape_control_chars(std::string_view s, std::string_view allowed) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_char_at(s, i);
    if (!c.valid) {
      out.append(kReplacement);
    } else if (is_control_char(c.code_point) && !listed_in(allowed, c.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c.code_point));
    } else {
      out.append(s.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::string error_line(std::string_view who, std::string_view message) {
  return fmt::format("{}: {}", who, escape_control_chars(message, kLayoutControls));
}

std::string escape_control_chars_by_line(std::string_view text) {
  std::string out;
  for (std::string_view line : text_lines(text)) {
    // trim_end also strips "\r", which is white space, so a line of blanks or a lone "\r" becomes
    // empty and is dropped.
    line = trim_end(line);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += escape_control_chars(line);
  }
  return out;
}

Utf8Char utf8_char_at(std::string_view s, size_t i) {
  const int len = utf8_sequence_length(s, i);
  if (len > 0) return Utf8Char{decode_at(s, i, len), static_cast<size_t>(len), true, false};
  const size_t run = static_cast<size_t>(-len);
  // A run reaching the end of the text that began with a real lead byte was
  // cut off there; a run stopped by a wrong byte ends before the end.
  const auto lead = static_cast<unsigned char>(s[i]);
  // Example: "ab\xE2\x82" at i=2 gives run 2, which reaches the end with lead E2, so it is cut
  // off. "\xE2\x28" gives run 1, which ends before the end. A lone continuation byte at the end is
  // not cut off, because its lead is outside C2 to F4.
  const bool cut_off = i + run == s.size() && lead >= 0xC2 && lead <= 0xF4;
  return Utf8Char{0xFFFD, run, false, cut_off};
}

size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_char_at(s, i).size) ++n;
  return n;
}

std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t k = max_bytes;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

TextLines::iterator::iterator(std::string_view text, size_t at) : text_(text), next_(at) { load(); }

void TextLines::iterator::load() {
  // Past the last byte, next_ becomes npos, which makes the iterator equal to end(), since
  // equality compares next_ alone. A final "\n" thus yields no empty line.
  if (next_ >= text_.size()) {
    next_ = std::string_view::npos;
    line_ = {};
    return;
  }
  const size_t nl = text_.find('\n', next_);
  const size_t stop = nl == std::string_view::npos ? text_.size() : nl;
  after_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  line_ = text_.substr(next_, stop - next_);
  // A "\r" is dropped only when a "\n" follows it; a last line without "\n" keeps its trailing
  // "\r".
  if (nl != std::string_view::npos && line_.ends_with('\r')) line_.remove_suffix(1);
}

TextLines::iterator& TextLines::iterator::operator++() {
  // after_ was set by load for the current line, so the next line starts just past its "\n".
  next_ = after_;
  load();
  return *this;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : text_lines(text)) out.push_back(line);
  return out;
}

std::vector<std::string_view> split_every(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Each separator closes one piece, and the text after the last separator is always pushed, so n
  // separators give n + 1 pieces.
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // This check drops the empty word that trailing white space would otherwise produce.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string format_byte_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Example: 1536 gives 1.5 with unit 0, shown as "1.5 KiB". Division stops at TiB, so 2 PiB shows
  // as "2048.0 TiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string display_path(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string truncate_with_marker(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The result is the cut prefix plus the marker, so it can be longer than max_bytes by up to the
  // marker's size.
  std::string out(utf8_prefix(text, max_bytes));
  out += kTruncationMarker;
  return out;
}

bool is_valid_utf8(std::string_view s) {
  // Arguments, names and single lines are walked here: for them, opening the
  // vector validator's library (at first use) costs more than it saves.
  constexpr size_t kVectorValidationFrom = 4096;
  // From 4096 bytes on, simdjson's validator decides. Shorter texts use the same sequence walk as
  // utf8_lossy.
  if (s.size() >= kVectorValidationFrom) return simdjson::validate_utf8(s.data(), s.size());
  for (size_t i = 0; i < s.size();) {
    const int len = utf8_sequence_length(s, i);
    if (len <= 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // The common valid case is copied without the per-sequence walk.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const int len = utf8_sequence_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out.append(kReplacement);
      // -len is the invalid run's length and is at least 1, so the loop always advances and each
      // run gets exactly one replacement.
      i += static_cast<size_t>(-len);
    }
  }
  return out;
}

std::string str_take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t taken = 0;
  while (i < s.size() && taken < n) {
    // Counts lead bytes: each step takes one byte and then every continuation byte after it. With
    // n of zero the result is empty.
    ++i;
    // Continuation bytes belong to the character already counted.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++taken;
  }
  return std::string(s.substr(0, i));
}

bool is_repository_name_part(std::string_view part) {
  if (part.empty() || part.size() > 100) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at)).append(to);
    // Searching resumes after the match, so in "aaa" the pattern "aa" replaces only the first
    // pair.
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim(s);
  // An all-blank text gives an empty view at s's start. Otherwise the end of trim's result,
  // measured from s.data(), is kept, along with all leading white space.
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::string_view trim(std::string_view s) {
  // Leading white space: decode forwards.
  size_t start = 0;
  while (start < s.size()) {
    const int len = utf8_sequence_length(s, start);
    if (len <= 0 || !is_unicode_space(decode_at(s, start, len))) break;
    start += static_cast<size_t>(len);
  }
  // Trailing white space: find the start of the last character and test it.
  size_t end = s.size();
  // The loop stops at start, so the trailing scan never re-reads what the leading scan removed.
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    const int len = utf8_sequence_length(s, b);
    if (len <= 0 || b + static_cast<size_t>(len) != end || !is_unicode_space(decode_at(s, b, len))) {
      break;
    }
    end = b;
  }
  return s.substr(start, end - start);
}

std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The leading "+" is removed first, and the digit check then refuses "-5", a lone "+", "++1" and
  // a leading blank. Overflow makes from_chars fail, so the result is nothing.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64_decimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars knows no "+"; parse from the minus sign when there is one.
  const std::string_view text = (!s.empty() && s.front() == '-') ? s : digits;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// The backslash escape of one character inside quotes delimited by `quote`;
// nothing when the character stands as it is.
std::optional<std::string> text_backslash_escape(char32_t cp, char quote) {
  // The quote is tested first, so the same function serves both double-quoted and single-quoted
  // forms.
  if (cp == static_cast<char32_t>(quote)) return std::string{'\\', quote};
  switch (cp) {
    case '\\': return std::string("\\\\");
    case '\n': return std::string("\\n");
    case '\r': return std::string("\\r");
    case '\t': return std::string("\\t");
    case '\0': return std::string("\\0");
    default: break;
  }
  // Other control characters, including ESC and the bidirectional ones, get the brace form that
  // escape_control_chars uses.
  if (is_control_char(cp)) return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  return std::nullopt;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    const std::string_view bytes = text.substr(i, c.size);
    i += c.size;
    // An invalid run gets no escape and is copied as its raw bytes, not as U+FFFD.
    if (auto escaped = c.valid ? text_backslash_escape(c.code_point, '"') : std::nullopt) {
      out += *escaped;
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

std::string debug_quoted_char(std::string_view ch) {
  std::string out = "'";
  // An empty ch is handled before utf8_char_at, whose precondition it would break. Only the first
  // character of ch is shown; any later bytes are ignored.
  const Utf8Char c = ch.empty() ? Utf8Char{} : utf8_char_at(ch, 0);
  const char32_t cp = c.code_point;
  if (ch.empty() || !c.valid) {
    out.append(kReplacement);
  } else if (auto escaped = text_backslash_escape(cp, '\'')) {
    out += *escaped;
  } else if (cp != ' ' && is_unicode_space(cp)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  } else {
    out.append(ch.substr(0, c.size));
  }
  out += '\'';
  return out;
}

}  // namespace qh
