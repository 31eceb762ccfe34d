#include "adapters/shared/store_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

TEST(StoreFiles, FirstLineLimitIsOneMebibyte) {
  test::TempDir tmp;
  const auto exact = tmp.write("exact", std::string(1048576, 'a'));
  const auto over = tmp.write("over", std::string(1048577, 'a'));
  const auto crlf = tmp.write("crlf", "{\"a\":1}\r\r\nsecond\n");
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
  const auto f = tmp.write("t", "one\r\ntwo\xff\nthree-is-cut");
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_prefix_line(f, 16, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two\xEF\xBF\xBD", "three-"}));
  EXPECT_EQ(read_file_prefix_text(f, 3), "one");
}

// A link planted in an agent's store must not lead a read out of it.
TEST(StoreFiles, SymbolicLinksReadLikeMissingFiles) {
  test::TempDir tmp;
  const auto target = tmp.write("outside/secret", "secret\n");
  fs::create_directories(tmp / "store");
  fs::create_symlink(target, tmp / "store" / "link");
  EXPECT_FALSE(read_first_line(tmp / "store" / "link").has_value());
  auto whole = read_store_file(tmp / "store" / "link");
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole.value().has_value());
  auto own = read_own_file(tmp / "store" / "link");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value(), "secret\n");
}

TEST(StoreFiles, StreamsEveryLineOfAWholeFile) {
  test::TempDir tmp;
  const auto f = tmp.write("h", "a\r\nb\n\nc");
  std::vector<std::string> lines;
  auto r = for_each_store_file_line(f, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
  auto missing = for_each_store_file_line(tmp / "none", [](std::string_view) {});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
}

}  // namespace
}  // namespace qh
