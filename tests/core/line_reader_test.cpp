/*
 * Tests the line reader and the UTF-8 file streamer on in-memory text and temporary files.
 * lines_of drains a reader through next(), which yields an error, an empty optional at the end, or
 * a line with its text, raw bytes, offset and oversized flag. The file cases check exact offsets
 * across buffer refills, lines past a limit, refusal of anything but regular files, and that
 * streaming never splits a character.
 */
#include "core/line_reader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/utf8_file.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// Takes the reader by value, so callers pass a temporary or a moved reader; a failed next() is
// recorded and ends the loop instead of repeating.
std::vector<std::string> lines_of(LineReader r, std::vector<bool>* oversized = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto next = r.next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !next->has_value()) break;
    out.emplace_back((**next).text);
    if (oversized) oversized->push_back((**next).oversized);
  }
  return out;
}

TEST(LineReader, SplitsLikeAJsonLinesReader) {
  EXPECT_EQ(lines_of(LineReader::from_text("a\r\nb\n\nc")), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(lines_of(LineReader::from_text("a\n")), std::vector<std::string>{"a"});
  // Only a \r directly before \n is dropped: a trailing lone \r stays in the text, and a final \n
  // adds no empty line.
  EXPECT_EQ(lines_of(LineReader::from_text("a\r")), std::vector<std::string>{"a\r"});
  EXPECT_TRUE(lines_of(LineReader::from_text("")).empty());
}

TEST(LineReader, FileLinesAcrossBufferRefillsWithOffsets) {
  test::TempDir tmp;
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(static_cast<size_t>(i % 997), static_cast<char>('a' + i % 26)));
    text += expected.back() + (i % 3 ? "\n" : "\r\n");
  }
  text += std::string(3 << 20, 'L');  // a last line far longer than one read
  expected.push_back(std::string(3 << 20, 'L'));
  const auto path = tmp.write("f.jsonl", text);
  auto reader = LineReader::open(path);
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got;
  uint64_t expected_offset = 0;
  for (;;) {
    auto next = reader->next();
    ASSERT_TRUE(next.ok());
    if (!next->has_value()) break;
    EXPECT_EQ((**next).offset, expected_offset);
    // Offsets advance by raw size, which includes the ending, so each offset is where that line
    // starts in the file.
    expected_offset += (**next).raw.size();
    got.emplace_back((**next).text);
  }
  EXPECT_EQ(got, expected);
  auto again = reader->read_at(0, 3);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, std::string("\r\nb"));  // line 0 is empty
}

TEST(LineReader, OverlongLinesAreReportedWithoutTheirBytes) {
  test::TempDir tmp;
  const auto path = tmp.write("f.jsonl", "short\n" + std::string(5000, 'x') + "\nafter\n" + std::string(5000, 'y'));
  auto reader = LineReader::open(path, 1000);
  ASSERT_TRUE(reader.ok());
  std::vector<bool> oversized;
  // With a 1000-byte limit the 5000-byte lines come back with empty text and the flag set, the
  // unterminated last line too.
  EXPECT_EQ(lines_of(std::move(reader).value(), &oversized), (std::vector<std::string>{"short", "", "after", ""}));
  EXPECT_EQ(oversized, (std::vector<bool>{false, true, false, true}));
  std::vector<bool> in_memory;
  lines_of(LineReader::from_text("ok\n" + std::string(50, 'z') + "\nend", 10), &in_memory);
  EXPECT_EQ(in_memory, (std::vector<bool>{false, true, false}));
}

// A device or a pipe named as a transcript must neither hang nor flood.
TEST(LineReader, OnlyRegularFilesAreRead) {
  test::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto fifo = LineReader::open(tmp / "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), "not a regular file");
  EXPECT_FALSE(LineReader::open("/dev/zero").ok());
  auto dir = LineReader::open(tmp.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(), "Is a directory");
}

TEST(Utf8File, StreamsWholeCharactersAndRefusesInvalidText) {
  test::TempDir tmp;
  // A character straddles the first read boundary (1 MiB).
  std::string text(1 << 20, 'a');
  // The last 'a' becomes a three-byte character at bytes 1048575..1048577, across the first read.
  text.replace((1 << 20) - 1, 1, "\xE2\x82\xAC");
  text += "tail";
  const auto good = tmp.write("good.txt", text);
  std::string got;
  size_t pieces = 0;
  ASSERT_TRUE(stream_utf8_file(good, [&](std::string_view p) {
                got.append(p);
                ++pieces;
              }).ok());
  EXPECT_EQ(got, text);
  EXPECT_GE(pieces, 2u);
  const auto cut = tmp.write("cut.txt", "ok \xE2\x82");
  auto r = stream_utf8_file(cut, [](std::string_view) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(stream_utf8_file(tmp.write("bad.txt", "\xff"), [](std::string_view) {}).ok());
  EXPECT_FALSE(stream_utf8_file(tmp.path(), [](std::string_view) {}).ok());
}

}  // namespace
}  // namespace qh
