#include "dot/run/worktree_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "process_group/bounded.h"
#include "process_group/git_command.h"
#include "support/build_paths.h"
#include "support/conversation_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using test::ScopedEnv;
using test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether thread `tid` of this process is asleep in the kernel's futex wait,
// as a thread is that waits for a mutex another thread holds.
bool thread_in_futex_wait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  in >> number;
  return number == std::to_string(SYS_futex);
}

// git for the tests below, the real one at {git} behind it: the steps of a run
// around the worktree lock go to {log}, and the first worktree add (the one
// that makes the folder {held}) waits for a line on the pipe {fifo}.
constexpr char kGitStandin[] = R"(#!/bin/sh
log='{log}'
case "$*" in
  *'--verify HEAD^{{commit}}'*) ;;
  *'^{{commit}}'*) echo inside >> "$log" ;;
  *check-ref-format*) echo branch >> "$log" ;;
  *'worktree add'*)
    echo 'add start' >> "$log"
    if mkdir '{held}' 2>/dev/null; then read -r line < '{fifo}'; fi
    '{git}' "$@"; status=$?
    echo 'add end' >> "$log"
    exit $status ;;
esac
exec '{git}' "$@"
)";

// Two dot runs in one repository, with git replaced by a stand-in on PATH
// that logs the steps taken under the repository's worktree lock ("branch"
// just before it is taken, "inside" as the first step under it, then "add
// start" and "add end" around `git worktree add`), and holds the first
// worktree add until the test lets it go.
class WorktreeLockTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path repo = tmp / "repo";
  fs::path log = tmp / "git-steps";
  fs::path held = tmp / "held";
  fs::path agent;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  UniqueFd go;  // both ends of the pipe the held add reads from

  void SetUp() override {
    env.push_back(std::make_unique<ScopedEnv>("HOME", (tmp / "home").string()));
    env.push_back(std::make_unique<ScopedEnv>("QUILLHART_HOME", (tmp / "qh").string()));
    auto real_git = find_git();
    ASSERT_TRUE(real_git.ok()) << real_git.error().to_string();
    fs::create_directories(repo);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "-q", "-b", "main", "."},
          std::vector<std::string>{"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q",
                                   "--allow-empty", "-m", "first"}}) {
      std::vector<std::string> argv{real_git->string(), "-C", repo.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto made = run_bounded_command(argv, 30);
      ASSERT_TRUE(made.ok() && made->exit_code() == 0) << (made.ok() ? made->err : made.error().to_string());
    }
    const fs::path fifo = tmp / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open for both reading and writing: never waits for the other side.
    go = UniqueFd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(go.valid());
    const fs::path git = tmp.write("tools/git", fmt::format(kGitStandin, fmt::arg("log", log.string()),
                                                            fmt::arg("held", held.string()),
                                                            fmt::arg("fifo", fifo.string()),
                                                            fmt::arg("git", real_git->string())));
    fs::permissions(git, fs::perms::owner_all);
    agent = tmp.write("agents/claude", "#!/bin/sh\nexport STANDIN_AGENT=claude\nexec '" +
                                           (fs::path(test::fixtures_path()) / "bin" / "agent-standin").string() +
                                           "' \"$@\"\n");
    fs::permissions(agent, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string rest = path != nullptr ? path : "/usr/bin:/bin";
    env.push_back(std::make_unique<ScopedEnv>("PATH", (tmp / "tools").string() + ":" + rest));
  }

  // Lets a held worktree add go on; a second call does nothing more.
  void let_go() {
    if (go.valid() && ::write(go.get(), "go\n", 3) != 3) ADD_FAILURE() << "could not let the held add go";
    go.reset();
  }

  Result<Report> run(const std::string& id) {
    Report report;
    report.id = id;
    report.task = "leave the code as it is";
    report.agent = AgentKind::Claude;
    report.plan.prompt = "Change nothing.";
    const BrainChoice brain{AgentKind::Claude, agent, std::nullopt, false};
    return run_dot_task_in_worktree(tmp / "qh", report, agent, brain, repo);
  }

  std::vector<std::string> steps() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  size_t count(const std::string& step) {
    const auto all = steps();
    return static_cast<size_t>(std::count(all.begin(), all.end(), step));
  }
};

// While one run makes its worktree, a second run in the same repository
// waits at the lock, and makes its own once the first has finished.
TEST_F(WorktreeLockTest, ASecondRunInTheRepositoryWaitsForTheFirstsWorktree) {
  std::future<Result<Report>> first;
  std::future<Result<Report>> second;
  // Declared after the runs, so ended before them: a run still held is let go
  // before the test waits for it.
  struct LetGo {
    std::function<void()> let_go;
    ~LetGo() { let_go(); }
  } let_go_at_end{[this] { let_go(); }};

  first = std::async(std::launch::async, [&] { return run("first"); });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(held) || first.wait_for(0s) == std::future_status::ready; },
                               120s));
  ASSERT_TRUE(fs::exists(held)) << "the first run never reached its worktree add";

  std::atomic<pid_t> second_tid{0};
  second = std::async(std::launch::async, [&] {
    second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return run("second");
  });
  // The second run has asked for its branch name and sleeps on the lock, or
  // (when nothing excludes it) has gone past the lock.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return count("inside") >= 2 || (count("branch") >= 2 && thread_in_futex_wait(second_tid.load()));
      },
      120s));
  EXPECT_EQ(steps(), (std::vector<std::string>{"branch", "inside", "add start", "branch"}));

  let_go();
  const Result<Report> first_report = first.get();
  const Result<Report> second_report = second.get();
  ASSERT_TRUE(first_report.ok()) << first_report.error().to_string();
  ASSERT_TRUE(second_report.ok()) << second_report.error().to_string();
  EXPECT_EQ(steps(), (std::vector<std::string>{"branch", "inside", "add start", "branch", "add end", "inside",
                                               "add start", "add end"}));
  ASSERT_TRUE(first_report->worktree && second_report->worktree);
  EXPECT_NE(*first_report->worktree, *second_report->worktree);
  EXPECT_TRUE(fs::exists(*first_report->worktree / ".git"));
  EXPECT_TRUE(fs::exists(*second_report->worktree / ".git"));
}

}  // namespace
}  // namespace qh
