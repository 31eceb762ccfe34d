// What a backup that does not finish leaves of its archive: nothing, whether
// it fails part way or a signal ends the process part way.

#include "backup/backup_create.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/clock.h"
#include "support/forked_child.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

// SIGXFSZ, raised by the write that passes the file size limit, is passed on
// as SIGTERM: the signal comes while the archive is being written.
extern "C" void backup_size_limit_to_sigterm(int) { ::raise(SIGTERM); }

TEST(BackupCreate, AnUnfinishedArchiveIsRemoved) {
  for (bool signalled : {false, true}) {
    SCOPED_TRACE(signalled ? "ended by SIGTERM" : "failed");
    TempDir tmp;
    // Larger than the archive may grow.
    tmp.write("home/config.toml", std::string(64 * 1024, '#'));
    fs::create_directories(tmp / "staging");
    fs::create_directories(tmp / "out");
    ForkedChild child([&] {
      ScopedFileSizeLimit limit(4096);
      if (signalled) ::signal(SIGXFSZ, backup_size_limit_to_sigterm);
      auto made = create_backup(tmp / "home", tmp / "staging", tmp / "out" / "backup.tar", false, unix_instant_now());
      return !made.ok();
    });
    if (signalled) {
      // Ended before it was ready.
      EXPECT_FALSE(child.ready());
      EXPECT_EQ(child.end().signal, SIGTERM);
    } else {
      EXPECT_TRUE(child.ready());
      EXPECT_EQ(child.end().exit_code, 0);
    }
    EXPECT_TRUE(fs::is_empty(tmp / "out"));
  }
}

// A file that already stands at the archive's name is someone else's (as
// another backup's of the same second): the backup fails in the words of
// that collision and leaves it as it was.
TEST(BackupCreate, ATakenNameFailsAndKeepsTheFileThere) {
  TempDir tmp;
  tmp.write("home/config.toml", "[retention]\n");
  fs::create_directories(tmp / "staging");
  const fs::path taken = tmp.write("out/backup.tar", "someone else's archive");
  auto made = create_backup(tmp / "home", tmp / "staging", taken, false, unix_instant_now());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().to_string(), taken.string() + " already exists; wait a second and retry");
  EXPECT_EQ(read_all(taken), "someone else's archive");
}

}  // namespace
}  // namespace qh::test
