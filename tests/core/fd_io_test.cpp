#include "core/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

UniqueFd open_for_reading(const std::filesystem::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << p;
  return fd;
}

TEST(FdIo, ReadUpToStopsAtTheLimitOrTheEnd) {
  test::TempDir t;
  // Larger than one read, so the loop and the limit across reads both count.
  const std::string big(200000, 'x');
  const auto file = t.write("big", big);
  struct Case {
    size_t limit;
    size_t expected;
  };
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{65537, 65537}, Case{big.size(), big.size()},
                       Case{big.size() + 1, big.size()}}) {
    auto fd = open_for_reading(file);
    auto r = read_up_to(fd.get(), c.limit);
    ASSERT_TRUE(r.ok()) << c.limit;
    EXPECT_EQ(r->size(), c.expected) << c.limit;
  }
  auto fd = open_for_reading(file);
  auto all = read_all(fd.get());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, big);
}

TEST(FdIo, ReadFailureIsTheSystemError) {
  test::TempDir t;
  UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto r = read_all(dir.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), EISDIR);
}

TEST(FdIo, LinesDropLineFeedAndOneCarriageReturnAndKeepAnUnendedLastLine) {
  test::TempDir t;
  const auto file = t.write("lines", "a\r\nb\r\r\n\nlast");
  auto fd = open_for_reading(file);
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_line(fd.get(), [&](std::string_view l) { lines.emplace_back(l); }).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "last"}));
}

TEST(FdIo, WriteAllWritesEverythingAndReportsFailure) {
  test::TempDir t;
  const auto file = t / "out";
  const std::string text(300000, 'y');
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all(fd.get(), text).ok());
    EXPECT_EQ(fd.close(), 0);
  }
  EXPECT_EQ(test::read_all(file), text);
  auto fd = open_for_reading(file);
  auto s = write_all(fd.get(), "z");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), EBADF);
}

}  // namespace
}  // namespace qh
