#pragma once
// The text toolkit. Texts are UTF-8 in std::string; helpers that look at
// characters decode them here rather than byte by byte at each call site.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// --- UTF-8 ------------------------------------------------------------------

// Characters the program's texts use, in UTF-8.
inline constexpr std::string_view kEmDash = "\xE2\x80\x94";
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD, one for each maximal invalid run.
std::string utf8_lossy(std::string_view s);

// One step through a UTF-8 text.
struct Utf8Char {
  // The scalar value; U+FFFD when the sequence is not valid.
  char32_t code_point = 0;
  // Bytes the step covers, at least 1. An invalid sequence covers its longest
  // prefix that could still have begun a valid one, so that each invalid run
  // is one step (the same run utf8_lossy replaces).
  size_t size = 1;
  bool valid = true;
  // Invalid only because the text ends inside the sequence (a character cut
  // off by a buffer boundary).
  bool cut_off = false;
};

// The character starting at byte `i` (i < s.size()).
Utf8Char utf8_char_at(std::string_view s, size_t i);
// Characters in `s`, each invalid run counting as one.
size_t utf8_char_count(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character (the cut steps back over continuation bytes).
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
// The first n Unicode scalar values of a valid UTF-8 text.
std::string str_take_chars(std::string_view s, size_t n);

// --- Characters -------------------------------------------------------------

// ASCII white space: blank, tab, line feed, carriage return, vertical tab,
// form feed.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// ASCII and Unicode white space (the White_Space property).
bool is_unicode_space(char32_t cp);
// The control codes: C0 controls (below U+0020), DEL and the C1 controls
// (U+0080 to U+009F). Every control-character test in the program builds on
// this one.
constexpr bool is_control_code(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
// A single byte that is an ASCII control code: below 0x20, or DEL. Bytes
// 0x80 to 0x9F are pieces of UTF-8 sequences, not C1 controls, so a byte
// test never counts them.
constexpr bool is_ascii_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && is_control_code(b);
}
// A byte below blank: the C0 controls alone, without DEL (what JSON must
// escape, and what URL parsing trims with blanks).
constexpr bool is_c0_control(char c) { return static_cast<unsigned char>(c) < 0x20; }
// A byte from blank to "~": ASCII that is not a control code.
constexpr bool is_printable_ascii(char c) { return static_cast<unsigned char>(c) < 0x80 && !is_ascii_control(c); }
// Whether a UTF-8 text holds a control code other than the ASCII controls
// listed in `allowed` (e.g. "\t\n" for texts that may hold tabs and line
// feeds). An invalid sequence is not a control code.
bool has_control_code(std::string_view s, std::string_view allowed = {});
// The one rule for characters that must not reach a terminal as they are:
// the control codes, and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069), which can make a text read
// differently from what it holds.
bool is_control_char(char32_t cp);
// `s` with every control character shown as "\u{hex}" (lower-case hex, e.g.
// "\u{1b}") and every invalid UTF-8 run as U+FFFD; everything else unchanged,
// the ASCII controls listed in `allowed` too. A text that went through it
// once comes out of it again unchanged.
std::string escape_control_chars(std::string_view s, std::string_view allowed = {});
// The controls a message of several lines keeps as they are, so that its
// layout survives the escaping (help, usage, an error that quotes a
// program's lines): tab and line feed.
inline constexpr std::string_view kLayoutControls = "\t\n";
// The line that reports an error to a person, "<who>: <message>" without a
// final line feed: the message by the rule above, with its layout kept.
std::string error_line(std::string_view who, std::string_view message);
// A text of several lines (what a program wrote on standard error, say) as a
// message shows it: the lines of text_lines, each with its trailing white
// space removed and then through escape_control_chars, joined by "\n" with no
// final line feed. Blank lines are left out. A carriage return, escape or
// other control character inside a line stays escaped, so that no line can
// begin another or move the cursor. One line with no white space at its end
// comes out as escape_control_chars shows it.
std::string escape_control_chars_by_line(std::string_view text);

// A text in double quotes as diagnostic forms show it: quotation mark,
// backslash, line feed, carriage return, tab and NUL escaped with a
// backslash, other control characters as escape_control_chars shows them.
std::string debug_quoted(std::string_view text);
// One character in single quotes as diagnostic forms show it: the escapes
// of debug_quoted (with the apostrophe escaped in place of the quotation
// mark), and white space other than blank as "\u{hex}" too, so that no
// invisible character stands between the quotes. `ch` holds the bytes of one
// character (an invalid sequence shows as U+FFFD).
std::string debug_quoted_char(std::string_view ch);

// --- Lines ------------------------------------------------------------------

// The lines of a text. A line ends at "\n", and a "\r" just before that "\n"
// is not part of it; a "\r" anywhere else stays, at the very end of the text
// too. A final line without "\n" counts; a final "\n" does not start an
// empty line; an empty text has no lines.
class TextLines {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return next_ == o.next_; }

   private:
    friend class TextLines;
    iterator(std::string_view text, size_t at);
    void load();

    std::string_view text_;
    size_t next_ = std::string_view::npos;  // start of this line; npos at the end
    size_t after_ = 0;                      // where the following line starts
    std::string_view line_;
  };

  explicit TextLines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

inline TextLines text_lines(std::string_view text) { return TextLines(text); }
// The same lines, collected.
std::vector<std::string_view> split_lines(std::string_view text);
// The words between runs of ASCII white space; empty words are not kept.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);
// The pieces between every occurrence of `sep`; empty pieces kept, so "a//b"
// gives three and "" gives one.
std::vector<std::string_view> split_every(std::string_view text, char sep);

// The characters and length of one half of a GitHub "owner/name": 1–100
// ASCII letters, digits, dots, underscores or hyphens. Callers add their own
// further refusals ("." and "..", a leading hyphen).
bool is_repository_name_part(std::string_view part);

// --- Trimming and case ------------------------------------------------------

// ASCII letters lowered; nothing else changed.
std::string ascii_lower(std::string_view s);
// Leading and trailing ASCII/Unicode white space removed.
std::string_view trim(std::string_view s);
// Every occurrence of `from` (not empty) replaced by `to`, left to right
// without overlaps; replaced text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Trailing white space removed, leading kept.
std::string_view trim_end(std::string_view s);
// Leading and trailing ASCII white space removed; other spaces kept.
std::string_view trim_ascii_space(std::string_view s);

// --- Numbers ----------------------------------------------------------------

// Unsigned decimal with an optional leading "+"; nothing on any other input
// or on overflow.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
// Signed 64-bit decimal with an optional sign; nothing on anything else.
std::optional<int64_t> parse_i64_decimal(std::string_view s);

// A size in bytes for people: "{} B" below 1024, else one decimal and the
// largest of KiB, MiB, GiB, TiB that keeps the number below 1024 ("1.5 KiB";
// TiB is the largest unit).
std::string format_byte_size(uint64_t bytes);

// --- Paths and cutting ------------------------------------------------------

// A path as text for messages and output: its bytes, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& p);

// Appended after every cut text: a blank, U+2026 and "[truncated]".
inline constexpr std::string_view kTruncationMarker = " \xE2\x80\xA6[truncated]";

// A text of at most `max_bytes` bytes comes back unchanged; a longer one is
// cut at the last character boundary at or below `max_bytes` and the marker
// is appended.
std::string truncate_with_marker(std::string_view text, size_t max_bytes);

}  // namespace qh
