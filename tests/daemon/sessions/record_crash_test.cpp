// A process saving session records is killed at arbitrary points; after every
// kill the loader must load every record and leave no temporary file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "daemon/sessions/record_loader.h"
#include "daemon/sessions/session_record.h"
#include "daemon/daemon_samples.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

// The child: saves two sessions over and over, telling the parent after each save.
[[noreturn]] void save_forever(const fs::path& records, const fs::path& project, int notify_fd, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::shared_ptr<DaemonSession>> sessions;
  for (const char* id : {test::kSampleId, test::kSampleToken}) {
    sessions.push_back(session_build(id, test::sample_spec(project), 64 * 1024, std::nullopt, records));
  }
  while (true) {
    for (auto& s : sessions) {
      {
        std::lock_guard lock(s->state_mutex());
        session_ring_push(s->state().ring, std::string(1 + rng() % 20000, static_cast<char>('a' + rng() % 26)));
      }
      if (!session_write_record(*s).ok()) _exit(2);
      const char tick = 1;
      if (::write(notify_fd, &tick, 1) != 1) _exit(3);
    }
  }
}

// 200 kills in all, in four runs of 50 that may run side by side.
class RecordCrash : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RecordCrash, LoaderRecoversAfterEveryKill) {
  test::TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project);
  const fs::path daemon_dir = dir / "daemon";
  ASSERT_TRUE(daemon_load_session_records(daemon_dir, std::make_shared<test::NoLauncher>(), 64 * 1024,
                                          std::chrono::seconds(0))
                  .ok());
  size_t leftover_temps = 0;
  for (uint32_t round = GetParam(); round < GetParam() + 50; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      save_forever(daemon_dir / "sessions", project, pipe_fds[1], round);
    }
    ::close(pipe_fds[1]);
    // Wait for a few saves, then kill the child wherever it is.
    const size_t saves = 2 + round % 3;
    for (size_t got = 0; got < saves;) {
      char buf[8];
      const ssize_t n = ::read(pipe_fds[0], buf, std::min<size_t>(sizeof buf, saves - got));
      ASSERT_GT(n, 0) << "the saving child ended early";
      got += static_cast<size_t>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    for (const auto& e : fs::directory_iterator(daemon_dir / "sessions")) {
      leftover_temps += e.path().extension() == ".tmp";
    }
    auto registry = daemon_load_session_records(daemon_dir, std::make_shared<test::NoLauncher>(), 64 * 1024,
                                                std::chrono::seconds(0));
    ASSERT_TRUE(registry.ok()) << "round " << round << ": " << registry.error().to_string();
    EXPECT_EQ((*registry)->size(), 2U);
    for (const auto& e : fs::directory_iterator(daemon_dir / "sessions")) {
      ASSERT_NE(e.path().extension(), ".tmp") << "round " << round;
    }
  }
  // Some kill should have caught a save between its temporary file and the
  // rename; the loader removed those files above.
  RecordProperty("leftover_temporary_files", static_cast<int>(leftover_temps));
}

INSTANTIATE_TEST_SUITE_P(Rounds, RecordCrash, ::testing::Values(0U, 50U, 100U, 150U));

}  // namespace
}  // namespace qh
