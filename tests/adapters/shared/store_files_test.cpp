/*
 * Checks the store-file readers that the adapters share: first-line and prefix readers with size
 * limits, whole-file readers that treat symbolic links as missing, read_own_file, which follows
 * them, a line streamer, and the directory-entry type query. A read that fails returns empty
 * instead of erroring. Each such failure leaves exactly one debug record naming the file and the
 * cause, which LogCapture checks.
 */
#include "adapters/shared/store_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(StoreFiles, FirstLineLimitIsOneMebibyte) {
  test::TempDir tmp;
  // Exactly 1048576 bytes with no line end still counts as a first line, and one byte more fails.
  const auto exact = tmp.write("exact", std::string(1048576, 'a'));
  const auto over = tmp.write("over", std::string(1048577, 'a'));
  // Both carriage returns before the newline are stripped.
  const auto crlf = tmp.write("crlf", "{\"a\":1}\r\r\nsecond\n");
  // A first line over the limit fails even though a short line follows it.
  const auto long_then_short = tmp.write("long", std::string(1048577, 'b') + "\nshort\n");
  ASSERT_TRUE(read_first_line(exact).has_value());
  EXPECT_EQ(read_first_line(exact)->size(), 1048576u);
  EXPECT_FALSE(read_first_line(over).has_value());
  EXPECT_EQ(read_first_line(crlf), "{\"a\":1}");
  EXPECT_FALSE(read_first_line(long_then_short).has_value());
  EXPECT_FALSE(read_first_line(tmp / "missing").has_value());
}

TEST(StoreFiles, PrefixLinesStopAtTheLimitAndReplaceBadUtf8) {
  test::TempDir tmp;
  // With a 16-byte limit, "one" plus CRLF takes 5 bytes and "two", the bad byte and LF take 5
  // more, leaving 6 bytes for "three-".
  const auto f = tmp.write("t", "one\r\ntwo\xff\nthree-is-cut");
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_prefix_line(f, 16, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  // The invalid byte becomes U+FFFD, and the cut last line is still passed on.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\xEF\xBF\xBD", "three-"}));
  // The plain prefix reader returns the first 3 bytes as text.
  EXPECT_EQ(read_file_prefix_text(f, 3), "one");
}

// A file that reads as nothing says why, once, naming the file; one that
// reads leaves no trace.
TEST(StoreFiles, AnUnreadableFileLeavesOneDebugRecordNamingItAndTheCause) {
  test::TempDir tmp;
  fs::create_directories(tmp / "dir.jsonl");
  tmp.write("long", std::string(1048577, 'x'));
  tmp.write("fine", "{}\n");
  fs::create_symlink(tmp / "fine", tmp / "link");
  // Each reader is wrapped to return true on success, so all three can share one case table.
  const auto first_line = [](const fs::path& p) { return read_first_line(p).has_value(); };
  const auto prefix_lines = [](const fs::path& p) {
    return for_each_prefix_line(p, 64, [](std::string_view) { return true; });
  };
  const auto prefix_text = [](const fs::path& p) { return read_file_prefix_text(p, 64).has_value(); };
  struct StoreFilesCase {
    std::string file;
    std::function<bool(const fs::path&)> read;
    std::string cause;  // empty: the read succeeds and leaves nothing
  };
  // Each cause is the system's error text, except for the first-line limit, whose message gives
  // the limit plus one byte, 1048577.
  const StoreFilesCase cases[] = {
      {"dir.jsonl", first_line, "Is a directory"},
      {"dir.jsonl", prefix_lines, "Is a directory"},
      {"dir.jsonl", prefix_text, "Is a directory"},
      {"missing", first_line, "No such file or directory"},
      {"missing", prefix_lines, "No such file or directory"},
      {"link", prefix_text, "Too many levels of symbolic links"},
      {"long", first_line, "no line end in its first 1048577 bytes"},
      {"fine", first_line, ""},
      {"fine", prefix_lines, ""},
      {"fine", prefix_text, ""},
  };
  for (const StoreFilesCase& c : cases) {
    test::LogCapture log;
    const fs::path p = tmp / c.file;
    // The read must succeed exactly when no cause is expected.
    EXPECT_EQ(c.read(p), c.cause.empty()) << c.file;
    if (c.cause.empty()) {
      EXPECT_EQ(log.debug_records().size(), 0u) << log.dump();
    } else {
      EXPECT_EQ(log.debug_records().size(), 1u) << log.dump();
      // The record names the file by its display path and carries the cause.
      EXPECT_EQ(log.count_with({display_path(p), c.cause}), 1u) << log.dump();
    }
  }
}

// A link planted in an agent's store must not lead a read out of it.
TEST(StoreFiles, SymbolicLinksReadLikeMissingFiles) {
  test::TempDir tmp;
  const auto target = tmp.write("outside/secret", "secret\n");
  fs::create_directories(tmp / "store");
  fs::create_symlink(target, tmp / "store" / "link");
  // The store readers treat the link as absent: there is no first line, and read_store_file
  // returns ok with no content.
  EXPECT_FALSE(read_first_line(tmp / "store" / "link").has_value());
  auto whole = read_store_file(tmp / "store" / "link");
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole.value().has_value());
  // read_own_file follows the same link and returns the target's text.
  auto own = read_own_file(tmp / "store" / "link");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value(), "secret\n");
}

TEST(StoreFiles, StreamsEveryLineOfAWholeFile) {
  test::TempDir tmp;
  const auto f = tmp.write("h", "a\r\nb\n\nc");
  std::vector<std::string> lines;
  // Lines lose their CRLF, the empty line is kept, and a final line without a newline is still
  // delivered.
  auto r = for_each_store_file_line(f, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
  auto missing = for_each_store_file_line(tmp / "none", [](std::string_view) {});
  ASSERT_TRUE(missing.ok());
  // A missing file is not an error; the result is ok with false.
  EXPECT_FALSE(missing.value());
}

// The type comes from the entry itself, never the link's target, and an
// entry removed between the listing and the question is passed over
// rather than failing the listing.
TEST(StoreFiles, ListedEntryTypeReadsLinksAsLinksAndPassesOverVanishedEntries) {
  test::TempDir tmp;
  tmp.write("file", "x");
  tmp.write("gone", "x");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "dir", tmp / "link");
  std::map<std::string, fs::directory_entry> listed;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp.path())) listed[e.path().filename()] = e;
  // Removed after the listing, so its directory entry now names nothing.
  fs::remove(tmp / "gone");

  const std::map<std::string, std::optional<fs::file_type>> expected = {
      {"file", fs::file_type::regular},
      {"dir", fs::file_type::directory},
      {"link", fs::file_type::symlink},
      {"gone", std::nullopt},
  };
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [name, type] : expected) {
    auto got = listed_entry_type(listed.at(name));
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().to_string();
    // The link reads as a symlink, not as the directory it points to.
    EXPECT_EQ(*got, type) << name;
  }
}

}  // namespace
}  // namespace qh
