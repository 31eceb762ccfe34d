// A restore whose archive changes between the verifying pass and the
// extracting pass: the archive is a FIFO that hands the first open one
// archive and the second open another, so each pass reads what the test
// chose. Nothing may be placed in the target then.

#include "backup/backup_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_fixture.h"
#include "core/fd_io.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

// Serves the archives one after another through one FIFO opened once for
// writing: each ends with a single zero block, so a reader that takes an
// archive whole leaves the pipe empty, and the next archive is written only
// then, for the next reader. Holding the one writing end open keeps the
// pipe's bytes between a reader that closes and the next that opens.
class ChangingArchive {
 public:
  ChangingArchive(const fs::path& fifo, std::vector<std::string> passes) : fifo_(fifo) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writer_ = std::thread([this, fifo, passes = std::move(passes)] {
      // A reader that stops early must not end the test process.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      if (!fd.valid() || stop_) return;
      for (const std::string& bytes : passes) {
        // Between two readers there is none, and a write fails (EPIPE)
        // without taking a byte: it is tried again until the next opens.
        for (;;) {
          Status written = write_all(fd.get(), bytes);
          if (written.ok()) break;
          if (written.error().os_error() != EPIPE || stop_) return;
          (void)::poll(nullptr, 0, 20);
        }
        // On when these bytes are all read, or when a reader that took some
        // of them is gone (no reader at all may only mean that one closed
        // and the next has not opened yet).
        int written = 0;
        ::ioctl(fd.get(), FIONREAD, &written);
        while (!stop_) {
          int unread = 0;
          if (::ioctl(fd.get(), FIONREAD, &unread) != 0 || unread == 0) break;
          pollfd reader_gone{fd.get(), 0, 0};
          if (::poll(&reader_gone, 1, 20) > 0 && unread < written) return;
        }
      }
    });
  }
  // A pass the restore never made would leave the writer waiting for a
  // reader: one that reads nothing lets it see the stop.
  ~ChangingArchive() {
    stop_ = true;
    UniqueFd unblock(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer_.join();
  }

 private:
  fs::path fifo_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The archive of the entries, closed by one zero block.
std::string archive_bytes(const test::TempDir& dir, const std::vector<ArchiveEntry>& entries) {
  const fs::path p = dir / "built.tar";
  EXPECT_TRUE(test::write_archive_file(p, entries, false).ok());
  return test::read_all(p) + std::string(512, '\0');
}

TEST(BackupRestore, AnArchiveChangedBetweenThePassesPlacesNothing) {
  const std::vector<ArchiveEntry> files = {{"auth/auth.sqlite3", "auth store"},
                                           {"config.toml", "[a]\n"},
                                           {"maintenance/acme--api/policy.json", "{}"}};
  const std::string manifest = manifest_to_file_text(test::manifest_of(files));
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file's data differ",
       {files[0], {"config.toml", "[b]\n"}, files[2], {"manifest.json", manifest}},
       "config.toml changed after verification; restore aborted"},
      {"a listed file no longer comes out",
       {files[0], files[2], {"manifest.json", manifest}},
       "config.toml is missing from the archive; restore aborted"},
      {"the last listed file no longer comes out",
       {files[0], files[1], {"manifest.json", manifest}},
       "maintenance/acme--api/policy.json is missing from the archive; restore aborted"},
      {"an entry that was never verified",
       {files[0], files[1], files[2], {"maintenance-evidence/j/x", "1"}, {"manifest.json", manifest}},
       "maintenance-evidence/j/x is not in the manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path into = dir / "target";
    dir.write("target/config.toml", "kept as it was");
    const std::string first = archive_bytes(dir, test::backup_entries(files));
    const std::string second = archive_bytes(dir, c.second);
    const fs::path fifo = dir / "archive.tar";
    ChangingArchive changing(fifo, {first, second});
    std::ostringstream out, err;
    Status restored = restore_backup(RestoreArgs{fifo, into, true, false}, out, err);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().to_string(), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    // Only what was there before: no restored file, no staging directory.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(into)) names.push_back(fs::relative(e.path(), into).string());
    EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
    EXPECT_EQ(test::read_all(into / "config.toml"), "kept as it was");
  }
}

TEST(BackupRestore, ParentsBelowTheRootBecomePrivateRealDirectories) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  ASSERT_EQ(::chmod((root / "a").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_restore_parents(root, root / "a/b/c/file").ok());
  EXPECT_EQ(test::file_mode(root), 0755u);  // the root itself is not touched
  EXPECT_EQ(test::file_mode(root / "a"), 0700u);
  EXPECT_EQ(test::file_mode(root / "a/b/c"), 0700u);

  fs::create_directory_symlink(dir / "elsewhere", root / "link");
  fs::create_directories(dir / "elsewhere");
  Status through_link = ensure_restore_parents(root, root / "link/file");
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().to_string(),
            (root / "link").string() + " is a symlink; Quillhart state directories must be real directories");
  EXPECT_EQ(ensure_restore_parents(root, "file").error().to_string(), "a restored path has no parent");
}

}  // namespace
}  // namespace qh
