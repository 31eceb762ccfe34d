/*
 * Tests the file-descriptor helpers: bounded and whole reads, splitting into lines, finding the
 * last line not skipped by reading from the end, and full writes with and without a deadline. Each
 * test opens its own descriptors, held in UniqueFd, on files made in a test::TempDir. Sizes are
 * chosen well above a single read so that loops reading or writing in pieces run more than once.
 * Failures are checked through os_error on the returned error, which carries the system's errno.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

// A failed open is recorded with EXPECT rather than ASSERT, so the invalid descriptor is still
// returned. The helper under test then reports its own error on it.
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
  struct FdIoCase {
    size_t limit;
    size_t expected;
  };
  // A limit of 0 yields an empty string. A limit one byte past the file's 200000 bytes stops at
  // the end of the file and yields 200000, not the limit.
  for (const FdIoCase c : {FdIoCase{0, 0}, FdIoCase{10, 10}, FdIoCase{65537, 65537}, FdIoCase{big.size(), big.size()},
                       FdIoCase{big.size() + 1, big.size()}}) {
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
  // read(2) on a directory descriptor fails with EISDIR, and the status must carry that errno
  // unchanged.
  UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto r = read_all(dir.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_error(), EISDIR);
}

TEST(FdIo, LinesDropLineFeedAndOneCarriageReturnAndKeepAnUnendedLastLine) {
  test::TempDir t;
  // Each line loses its line feed and at most one carriage return before it, so "b\r\r\n" yields
  // "b\r". The empty line between two line feeds is kept, and the unterminated "last" is still
  // delivered.
  const auto file = t.write("lines", "a\r\nb\r\r\n\nlast");
  auto fd = open_for_reading(file);
  std::vector<std::string> lines;
  ASSERT_TRUE(for_each_line(fd.get(), [&](std::string_view l) { lines.emplace_back(l); }).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "last"}));
}

// The last line that is not skipped, read from the end, agrees with reading
// every line from the start: line ends, an unended last line, skipped runs,
// and lines longer than one read or than everything read before them.
TEST(FdIo, TheTailIsTheLastLineNotSkipped) {
  // The carriage return is removed before the predicate sees a line. That is why "\t\r" counts as
  // blank in the "blank lines after" case.
  const auto blank = [](std::string_view l) { return l.find_first_not_of(" \t") == std::string_view::npos; };
  const std::string long_line(300000, 'L');  // several reads, each larger than the last
  struct TailCase {
    std::string name;
    std::string text;
    std::optional<std::string> last;
    bool ends_with_line_feed;
  };
  // ends_with_line_feed describes the file's final byte, not the returned line. For "blank lines
  // only" it is false even though no line is returned, and an empty file reports true.
  const std::vector<TailCase> cases = {
      {"empty", "", std::nullopt, true},
      {"one line feed", "\n", std::nullopt, true},
      {"blank lines only", " \n\t\n\n  ", std::nullopt, false},
      {"one line", "a\n", "a", true},
      {"no final line feed", "a\nb", "b", false},
      {"carriage returns", "a\r\nb\r\r\n", "b\r", true},
      {"blank lines after", "a\nb\n \n\t\r\n\n", "b", true},
      {"first line is the last", "only\n\n\n", "only", true},
      {"long last line", "a\n" + long_line + "\n", long_line, true},
      {"long unended last line", "a\n" + long_line, long_line, false},
      {"long line and long blanks", long_line + "\n" + std::string(200000, ' ') + "\n", long_line, true},
      {"many blank lines", "x\n" + std::string(200000, '\n'), "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    auto fd = open_for_reading(t.write("tail", c.text));
    auto tail = read_file_tail(fd.get(), blank);
    ASSERT_TRUE(tail.ok()) << tail.error().to_string();
    EXPECT_EQ(tail->last_line, c.last);
    EXPECT_EQ(tail->ends_with_line_feed, c.ends_with_line_feed);
  }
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
  // The descriptor was opened read-only, so write(2) fails with EBADF and write_all passes that
  // errno on.
  auto s = write_all(fd.get(), "z");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), EBADF);
}

TEST(FdIo, WriteAllUntilWaitsForRoomButNotPastItsDeadline) {
  int fds[2];
  // The pipe is non-blocking, so a full pipe makes write return EAGAIN instead of hanging.
  // write_all_until must then wait for room until its deadline. With 1 MiB queued and no reader,
  // the call has to fail with ETIMEDOUT no sooner than 300 ms.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  const std::string big(1 << 20, 'z');
  // Nobody reads: the time-out, once the pipe is full.
  const auto start = std::chrono::steady_clock::now();
  Status stuck = write_all_until(w.get(), big, start + std::chrono::milliseconds(300));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().os_error(), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A reader that keeps up: everything arrives.
  std::string drained;
  std::thread reader([&] {
    ::fcntl(r.get(), F_SETFL, 0);
    char buf[65536];
    while (drained.empty() || drained.back() != 'q') {
      const ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      drained.append(buf, static_cast<size_t>(n));
    }
  });
  // Bytes left in the pipe by the timed-out first write arrive before this one. drained can
  // therefore hold more than big plus "q", so only its last byte is checked.
  EXPECT_TRUE(write_all_until(w.get(), big + "q", std::chrono::steady_clock::now() + std::chrono::seconds(30)).ok());
  reader.join();
  EXPECT_EQ(drained.back(), 'q');
}

}  // namespace
}  // namespace qh
