#include "process_group/lease_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/conversation_rows.h"

namespace qh {
namespace {

TEST(LeaseWatch, RaisedWhenTheLeaseCloses) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StopFlag flag = spawn_lease_watch_thread_on(fds[0]);
  ASSERT_EQ(::write(fds[1], std::string(200, 'x').data(), 200), 200);
  EXPECT_FALSE(test::wait_until([&] { return flag->load(); }, std::chrono::milliseconds(100)));
  ::close(fds[1]);
  EXPECT_TRUE(test::wait_until([&] { return flag->load(); }, std::chrono::seconds(10)));
  // The watch thread is detached and done; its end of the pipe is the caller's.
  ::close(fds[0]);
}

}  // namespace
}  // namespace qh
