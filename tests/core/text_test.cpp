#include "core/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qh {
namespace {

// The three UTF-8 bytes of U+FFFD, the replacement character that every lossy function writes for
// an invalid run.
const std::string kFffd = "\xEF\xBF\xBD";

// Invalid forms include a sequence truncated by the end, an overlong encoding, an encoded
// surrogate and a value past U+10FFFF.
TEST(Text, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"h\xC3\xA9llo", true},
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC3", false},                      // truncated
      {"\xC0\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xFF", false},
  };
  // Short texts and long ones are checked by different code: each case alone,
  // and again at the end of a long valid text.
  const std::string long_prefix(8192, 'a');
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
    EXPECT_EQ(is_valid_utf8(long_prefix + text), valid) << text;
    // The case also goes at the start of a long text, so an invalid byte found early must still
    // give false after thousands of valid bytes.
    EXPECT_EQ(is_valid_utf8(text + long_prefix), valid) << text;
  }
}

// Units step by 1024, and sizes below 1024 show as whole bytes with no decimal. The unit is chosen
// before rounding, so 1048575 bytes show as "1024.0 KiB" rather than moving up to MiB. TiB is the
// largest unit, so 2^50 bytes stay at "1024.0 TiB".
TEST(Text, ByteSizesStepThroughTheUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1024.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(Text, LossyReplacesEachMaximalInvalidRunOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      // A truncated three-byte sequence is one maximal subpart: one U+FFFD.
      {"a\xE2\x82" "b", "a" + kFffd + "b"},
      // Overlong and surrogate lead pairs: every byte stands alone.
      {"\xC0\xAF", kFffd + kFffd},
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + kFffd},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + kFffd},
  };
  // Whole valid characters are copied unchanged around each replacement, as the trailing stray
  // byte after the complete emoji shows.
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

// The count is in characters, not bytes: two characters of "héllo" take three bytes. A count past
// the end returns the whole text.
TEST(Text, TakeCharsCountsScalarValues) {
  const std::string hello = "h\xC3\xA9llo";
  EXPECT_EQ(str_take_chars(hello, 2), "h\xC3\xA9");
  EXPECT_EQ(str_take_chars(hello, 10), hello);
  EXPECT_EQ(str_take_chars(hello, 0), "");
  EXPECT_EQ(str_take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

// Only ASCII letters change, so the bytes of "É" stay as they were.
TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("GitHub-Copilot \xC3\x89"), "github-copilot \xC3\x89");
}

// Unicode spaces such as the no-break and ideographic space are trimmed as well as ASCII ones. An
// invalid byte is not space and stays.
TEST(Text, TrimRemovesAsciiAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t warn \n", "warn"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"a b", "a b"},
      {"   ", ""},
      {"\xC3\xA9 ", "\xC3\xA9"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, TrimEndKeepsLeadingSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b \t\n", "  a b"},
      {" \xE3\x80\x80", ""},
      {"x\xC2\xA0", "x"},
  };
  // Only the end is trimmed, including a trailing Unicode space. Text made only of space trims to
  // empty.
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_end(in), out) << in;
}

// Only ASCII whitespace goes, form feed and vertical tab included; no-break spaces count as text.
TEST(Text, TrimAsciiSpaceKeepsOtherSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\fx y\f ", "x y"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break spaces stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_ascii_space(in), out) << in;
}

// A final line feed ends the last line without adding an empty one. A carriage return goes only
// when it sits directly before a line feed, so "x\r\r\n" keeps one.
TEST(Text, LinesSplitAtLineFeedsAndDropTheCarriageReturnBeforeThem) {
  struct TextCase {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const TextCase cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      // Only a carriage return before a line feed goes.
      {"a\rb\r\nc\r", {"a\rb", "c\r"}},
      {"\r\n\r\n", {"", ""}},
      {"\r", {"\r"}},
      {"x\r\r\n", {"x\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    size_t n = 0;
    for (std::string_view line : text_lines(c.text)) {
      // The assertion stops the loop before an extra line indexes past the expected list. The
      // count check after the loop catches lines that are missing.
      ASSERT_LT(n, c.lines.size()) << c.text;
      EXPECT_EQ(line, c.lines[n++]) << c.text;
      // Every line is a view into the text, so a caller can find where it starts.
      EXPECT_TRUE(line.data() >= c.text.data() && line.data() <= c.text.data() + c.text.size());
    }
    EXPECT_EQ(n, c.lines.size()) << c.text;
  }
}

// Each Utf8Char holds the code point (U+FFFD when invalid), the byte size to step over, and
// whether the sequence is valid. It also says whether the text ended inside a sequence that could
// still have been completed. 0xF5 can never start a sequence, so it is invalid without being cut
// off.
TEST(Text, StepsOverCharactersAndInvalidRuns) {
  struct TextCase {
    std::string text;
    size_t at;
    Utf8Char want;
  };
  const TextCase cases[] = {
      {"a", 0, {U'a', 1, true, false}},
      {"h\xC3\xA9", 1, {U'\u00E9', 2, true, false}},
      {"\xE2\x82\xAC", 0, {U'\u20AC', 3, true, false}},
      {"\xF0\x9F\x98\x80", 0, {U'\U0001F600', 4, true, false}},
      {"\xFF" "a", 0, {0xFFFD, 1, false, false}},
      {"\x80", 0, {0xFFFD, 1, false, false}},
      // A three-byte sequence broken by a plain letter: one step over its
      // two good bytes, the letter stays for the next step.
      {"\xE2\x82" "a", 0, {0xFFFD, 2, false, false}},
      {"\xC0\xAF", 0, {0xFFFD, 1, false, false}},
      // Cut off by the end of the text.
      {"a\xE2\x82", 1, {0xFFFD, 2, false, true}},
      {"\xF0", 0, {0xFFFD, 1, false, true}},
      {"\xF5", 0, {0xFFFD, 1, false, false}},
  };
  for (const auto& c : cases) {
    const Utf8Char got = utf8_char_at(c.text, c.at);
    EXPECT_EQ(got.code_point, c.want.code_point) << c.text;
    EXPECT_EQ(got.size, c.want.size) << c.text;
    EXPECT_EQ(got.valid, c.want.valid) << c.text;
    EXPECT_EQ(got.cut_off, c.want.cut_off) << c.text;
  }
}

// A truncated sequence counts as one character, while each lone bad byte counts as its own. So
// "a\xFF\xFE" "b" gives 4 and "a\xE2\x82" "b" gives 3.
TEST(Text, CharCountCountsEachInvalidRunOnce) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xC3\xA9llo", 5},
      {"\xF0\x9F\x98\x80x", 2},
      {"a\xFF\xFE" "b", 4},
      {"a\xE2\x82" "b", 3},
      {"\xE2\x82\xAC\xE2", 2},
  };
  for (const auto& [text, n] : cases) {
    EXPECT_EQ(utf8_char_count(text), n) << text;
    // The same count as the characters of the text made valid.
    EXPECT_EQ(utf8_char_count(utf8_lossy(text)), n) << text;
  }
}

// max is a byte limit, and the cut moves back to the start of a character. "a" plus a euro sign is
// four bytes, so a limit of 3 keeps only "a".
TEST(Text, PrefixNeverEndsInsideACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {euro, 0, ""},
  };
  for (const auto& [text, max, want] : cases) EXPECT_EQ(utf8_prefix(text, max), want) << text << "/" << max;
}

// Controls here are C0, DEL, C1 (0x80 to 0x9F) and the bidirectional embeddings, overrides and
// isolates (0x202A to 0x202E and 0x2066 to 0x2069). The no-break space, the left-to-right mark and
// the code points just outside those ranges are not controls.
TEST(Text, ControlCharacterRule) {
  const std::pair<char32_t, bool> cases[] = {
      {0x00, true},   {0x09, true},   {0x0A, true},   {0x1B, true},  {0x1F, true},
      {0x20, false},  {U'a', false},  {0x7E, false},  {0x7F, true},  {0x80, true},
      {0x85, true},   {0x9B, true},   {0x9F, true},   {0xA0, false},
      {U'\u00E9', false},  // a letter outside ASCII
      {0x2029, false}, {0x202A, true}, {0x202E, true}, {0x202F, false},
      {0x2065, false}, {0x2066, true}, {0x2069, true}, {0x206A, false},
      {0x200E, false},  // a left-to-right mark changes no order
      {0xFFFD, false}, {0x1F600, false},
  };
  for (const auto& [cp, control] : cases) {
    EXPECT_EQ(is_control_char(cp), control) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Text, ControlCodesInText) {
  struct TextCase {
    std::string text;
    std::string_view allowed;
    bool found;
  };
  const TextCase cases[] = {
      {"", "", false},
      {"plain caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "", false},  // multibyte text is not control
      {std::string("nul\0here", 8), "", true},
      {"\x1b[31mred", "", true},
      {"tab\there", "", true},
      {"tab\there\nline", "\t\n", false},
      {"carriage\r", "\t\n", true},  // only the listed controls pass
      {"del\x7f", "\t\n", true},
      {"c1 \xC2\x9B" "2J", "", true},
      {"next line \xC2\x85", "\x85", true},  // `allowed` names ASCII controls; a C1 is never let through
      {"lone \x9B byte", "", false},         // a stray continuation byte is invalid UTF-8, not a C1 control
      {"user\xE2\x80\xAE" "txt", "", false},  // bidirectional overrides are for is_control_char only
      {"no-break\xC2\xA0space", "", false},
  };
  // The failure message escapes the text so that the test log itself shows no raw controls.
  for (const auto& c : cases) EXPECT_EQ(has_control_code(c.text, c.allowed), c.found) << escape_control_chars(c.text);
}

// Single bytes from 0x80 up are neither ASCII controls nor printable, since alone they are only
// parts of UTF-8 sequences. Printable means 0x20 to 0x7E.
TEST(Text, ByteControlsAndPrintableAscii) {
  struct TextCase {
    char byte;
    bool control;
    bool printable;
  };
  const TextCase cases[] = {
      {'\0', true, false},     {'\t', true, false},     {'\x1f', true, false}, {' ', false, true},
      {'~', false, true},      {'\x7f', true, false},   {'\x80', false, false}, {'\x9b', false, false},
      {'\xc3', false, false},  {'\xff', false, false},
  };
  for (const auto& c : cases) {
    const auto b = static_cast<unsigned>(static_cast<unsigned char>(c.byte));
    EXPECT_EQ(is_ascii_control(c.byte), c.control) << std::hex << b;
    EXPECT_EQ(is_printable_ascii(c.byte), c.printable) << std::hex << b;
  }
}

TEST(Text, EscapesControlCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"tab\there\n", "tab\\u{9}here\\u{a}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xC2\x9B" "2J", "c1 \\u{9b}2J"},
      {"user\xE2\x80\xAE" "txt.exe", "user\\u{202e}txt.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_chars(in), out) << in;
}

// A message keeps its layout (tab and line feed) and nothing else raw; a
// text shown once comes out of the rule again unchanged.
TEST(Text, EscapesControlCharactersKeepingTheLayout) {
  struct LayoutCase {
    const char* name;
    std::string text;
    std::string shown;
  };
  // kLayoutControls lets tab and line feed through raw. A carriage return is escaped even when it
  // sits before a line feed.
  const LayoutCase cases[] = {
      {"lines and tabs kept", "error: bad\n\tUsage: x\n", "error: bad\n\tUsage: x\n"},
      {"blank lines kept", "a\n\nb", "a\n\nb"},
      {"a carriage return is not layout", "a\r\nb", "a\\u{d}\nb"},
      {"escape, title and bell", "x\x1b[2J\x1b]0;t\x07y", "x\\u{1b}[2J\\u{1b}]0;t\\u{7}y"},
      {"NUL, DEL, C1 and a bidirectional override", std::string("a\0b\x7f\xC2\x9B\xE2\x80\xAE", 9),
       "a\\u{0}b\\u{7f}\\u{9b}\\u{202e}"},
      {"invalid UTF-8", "bad \xFF", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string shown = escape_control_chars(c.text, kLayoutControls);
    EXPECT_EQ(shown, c.shown) << c.name;
    // Escaped output contains no controls, and backslashes are never doubled, so a second pass
    // changes nothing, both with and without the layout set.
    EXPECT_EQ(escape_control_chars(shown, kLayoutControls), shown) << c.name;
    EXPECT_EQ(escape_control_chars(escape_control_chars(c.text)), escape_control_chars(c.text)) << c.name;
  }
  // error_line puts the program name and ": " before the message and escapes it keeping the
  // layout: the line feed and tab survive, while escape and bell do not.
  EXPECT_EQ(error_line("quillhart", "no agent in /tmp/x\x1b]0;t\x07\nsecond\tline"),
            "quillhart: no agent in /tmp/x\\u{1b}]0;t\\u{7}\nsecond\tline");
}

// Lines that are empty or only whitespace are dropped, and trailing whitespace is cut, including a
// carriage return at a line's end. Leading spaces are kept, but a tab inside a line and a bare
// carriage return mid-line are escaped. The lines are joined by line feeds with none at the end.
TEST(Text, EscapesControlCharactersLineByLine) {
  struct LinesCase {
    const char* name;
    std::string text;
    std::string shown;
  };
  const LinesCase cases[] = {
      {"nothing", "", ""},
      {"only blank lines", "\n \n\t\r\n", ""},
      {"one line", "fatal: not a git repository", "fatal: not a git repository"},
      {"one line and its line feed", "error: 404\n", "error: 404"},
      {"several lines", "error connecting\ncheck your connection\n", "error connecting\ncheck your connection"},
      {"CRLF line ends", "first\r\nsecond\r\n", "first\nsecond"},
      {"blank lines left out", "\n\nfirst\n\n  \nsecond\n\n", "first\nsecond"},
      {"indentation kept, trailing space dropped", "hint:\n  git pull  \t\n", "hint:\n  git pull"},
      {"an escape sequence inside a line", "ok\nred \x1b[31mtext\x1b[0m\n", "ok\nred \\u{1b}[31mtext\\u{1b}[0m"},
      {"a bare carriage return cannot rewrite the line", "50%\rdone\nquillhart: fine\r",
       "50%\\u{d}done\nquillhart: fine"},
      {"a tab, a C1 control and a bidirectional override",
       "a\tb\n\xC2\x9B"
       "2J\nuser\xE2\x80\xAEtxt",
       "a\\u{9}b\n\\u{9b}2J\nuser\\u{202e}txt"},
      {"invalid UTF-8", "bad \xFF byte\n\xC3\n", "bad \xEF\xBF\xBD byte\n\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars_by_line(c.text), c.shown) << c.name;
}

// Valid path bytes are shown unchanged, and an invalid byte becomes U+FFFD.
TEST(Text, DisplayPathShowsBytesAndReplacesInvalidOnes) {
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"", ""},
      {"/home/user/project", "/home/user/project"},
      {"rel/caf\xC3\xA9.toml", "rel/caf\xC3\xA9.toml"},
      {"/tmp/a b/\xFF.txt", "/tmp/a b/\xEF\xBF\xBD.txt"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(display_path(path), shown) << path;
}

// The marker is added only when the text is longer than the limit, and the limit counts the kept
// text alone, not the marker. A limit of 0 on a non-empty text leaves only the marker, while empty
// text stays empty.
TEST(Text, TruncateWithMarkerCutsAtCharacterBoundaryAndMarks) {
  const std::string m(kTruncationMarker);
  ASSERT_EQ(m.size(), 15u);
  struct TextCase {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const TextCase cases[] = {
      {std::string(2000, 'a'), 2000, std::string(2000, 'a')},
      {std::string(2001, 'a'), 2000, std::string(2000, 'a') + m},
      // Byte 5 falls inside the second euro sign: the cut moves back to its start.
      {"ab" + euro + euro, 5, "ab" + euro + m},
      {"ab" + euro + euro, 4, "ab" + m},
      {euro, 0, m},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_with_marker(c.text, c.limit), c.want) << c.text.size() << "/" << c.limit;
  }
}

// A single leading "+" is allowed, but "-", spaces and trailing letters are not. One past
// UINT64_MAX is refused rather than wrapped.
TEST(Text, UnsignedDecimal) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"+8192", 8192},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1G", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_u64_decimal(in), out) << in;
}

// Exactly one sign is allowed. Both INT64_MIN and INT64_MAX parse, and one past INT64_MAX is
// refused.
TEST(Text, SignedDecimal) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_i64_decimal(in), out) << in;
}

// Accepted: 1 to 100 bytes of ASCII letters, digits, ".", "_" and "-", including "." alone and a
// leading "-". Spaces, "/", ":", a line feed and non-ASCII letters are refused.
TEST(Text, RepositoryNamePartCharactersAndLength) {
  for (const std::string& ok : {std::string("a"), std::string("A.b_c-D"), std::string("."), std::string("-x"),
                                std::string(100, 'n')}) {
    EXPECT_TRUE(is_repository_name_part(ok)) << ok;
  }
  for (const std::string& refused : {std::string(), std::string(101, 'n'), std::string("a b"), std::string("a/b"),
                                     std::string("caf\xC3\xA9"), std::string("a:b"), std::string("a\nb")}) {
    EXPECT_FALSE(is_repository_name_part(refused)) << refused;
  }
}

// n separators always give n+1 pieces, so adjacent or trailing separators yield empty pieces and
// empty input yields one empty piece.
TEST(SplitEvery, EmptyPiecesKept) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_every("GET /x HTTP/1.1", ' '), (V{"GET", "/x", "HTTP/1.1"}));
  EXPECT_EQ(split_every("a//b/", '/'), (V{"a", "", "b", ""}));
  EXPECT_EQ(split_every("", '/'), (V{""}));
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

TEST(Text, DebugQuotedCharShowsInvisibleCharactersEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"|", "'|'"},          {"\t", "'\\t'"},          {"\n", "'\\n'"},           {"\x1b", "'\\u{1b}'"},
      {"\\", "'\\\\'"},      {"'", "'\\''"},           {"\"", "'\"'"},            {"\xC2\xA0", "'\\u{a0}'"},
      {"\xE2\x80\xAE", "'\\u{202e}'"}, {"\xC3\xA9", "'\xC3\xA9'"}, {"\xFF", "'\xEF\xBF\xBD'"}, {" ", "' '"},
  };
  for (const auto& [ch, shown] : cases) {
    EXPECT_EQ(debug_quoted_char(ch), shown) << shown;
  }
  // In the double-quoted string form the double quote is escaped and the single quote is not. The
  // no-break space and the invalid byte pass through unchanged, unlike in the single-character
  // form.
  EXPECT_EQ(debug_quoted("a\"\\\n\x1b'\xC2\xA0\xFF"), "\"a\\\"\\\\\\n\\u{1b}'\xC2\xA0\xFF\"");
}

}  // namespace
}  // namespace qh
