// Creating sessions: the reply and the first record, the session limit, the
// order of the prepared launch's refusals, and waiting for a previous
// process.

#include "daemon/sessions/session_create.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/random.h"
#include "daemon/sessions/binding_resolution.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_lifecycle.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_record.h"
#include "process_group/child_process.h"
#include "process_group/process_probe.h"
#include "support/pty_sessions.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Starts from the default shell launch and puts `argv` in place of its program, clearing
// `default_prog` so the launch is no longer marked as the default one.
PreparedSessionLaunch shell_running(std::vector<std::string> argv) {
  PreparedSessionLaunch launch = shell_launch_build();
  launch.default_prog = false;
  launch.argv = std::move(argv);
  return launch;
}

// Each test gets a fresh sandbox and a registry loaded from it; a test that writes records by hand
// loads the registry again to see them.
class Creation : public ::testing::Test {
 protected:
  test::SessionSandbox sb;
  // `sb` must stay declared above this field: members are built in declaration order, and this
  // initializer calls into the sandbox.
  std::shared_ptr<SessionRegistry> registry = sb.load_registry();
};

// By the time the handler replies, the record file `<id>.json` must already exist in the records
// directory, and the reply's cwd must be the sandbox project.
TEST_F(Creation, TheReplyNamesANewSessionWhoseRecordIsAlreadyOnDisk) {
  auto info = daemon_create_prepared_handler(*registry, sb.spec(TerminalTarget::shell()), shell_running({"/bin/true"}));
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  // 36 is the length of a UUID written as hex groups joined by hyphens.
  ASSERT_EQ(info->id.size(), 36u);
  // Parsing the id must give back the same text, so the reply already uses the form that
  // `uuid_parse` produces.
  EXPECT_EQ(uuid_parse(info->id).value(), info->id);
  EXPECT_TRUE(std::filesystem::exists(sb.records_dir() / (info->id + ".json")));
  EXPECT_EQ(info->cwd, sb.project());
  // The sandbox is only torn down after the short `/bin/true` session has ended.
  ASSERT_TRUE(test::wait_for_session_end(*registry->find(info->id)));
}

// The limit counts every loaded record, not only running sessions: 64 exited records are enough to
// refuse a 65th.
TEST_F(Creation, SixtyFourSessionsFillTheDaemonEvenWhenAllHaveEnded) {
  // Sixty-four ended sessions, as a restarted daemon finds them.
  std::filesystem::create_directories(sb.records_dir());
  // Each pass builds a session with no provider binding in the records directory, marks it exited
  // with code 0, and writes its record.
  for (int i = 0; i < 64; ++i) {
    auto s =
        session_build(uuid_v4(), sb.spec(TerminalTarget::shell()), kOutputRingCapacity, std::nullopt, sb.records_dir());
    {
      // The state is only changed while the session's state mutex is held.
      std::lock_guard lock(s->state_mutex());
      s->state().state = SessionState::exited(0);
    }
    ASSERT_TRUE(session_write_record(*s).ok());
  }
  // Loading the registry again reads the 64 records back from disk.
  registry = sb.load_registry();
  ASSERT_EQ(registry->size(), 64u);
  auto refused = daemon_create_handler(*registry, sb.spec(TerminalTarget::shell()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "daemon session limit reached; use quillhart daemon forget <id> for ended sessions");
  // Forgetting one makes room.
  auto forgotten = registry->sessions().front();
  // Both steps are taken: the record file leaves the disk and the session leaves the registry.
  ASSERT_TRUE(session_remove_record(*forgotten).ok());
  ASSERT_TRUE(registry->remove(forgotten->id()));
  auto created =
      daemon_create_prepared_handler(*registry, sb.spec(TerminalTarget::shell()), shell_running({"/bin/true"}));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // 63 left plus the new one brings the count back to 64.
  EXPECT_EQ(registry->size(), 64u);
  ASSERT_TRUE(test::wait_for_session_end(*registry->find(created->id)));
}

// Most cases break more than one rule, so the expected message shows which check runs first. For
// example, "relative directory" also carries the over-long argv with a NUL byte, yet the directory
// message wins.
TEST_F(Creation, PreparedLaunchesAreRefusedForTheFirstRuleTheyBreak) {
  const SessionSpec shell = sb.spec(TerminalTarget::shell());
  SessionSpec relative = shell;
  relative.cwd = "project";
  SessionSpec waits = shell;
  // A non-zero `after_pid` asks to wait for a previous process, which prepared launches may not
  // do.
  waits.after_pid = 1;
  PreparedSessionLaunch too_many = shell_running({"/bin/true"});
  // 4097 arguments, and the last one holds a NUL byte, so the size refusal has to come before the
  // NUL check.
  too_many.argv.resize(4097, "x");
  too_many.argv.back() = std::string("nul\0", 4);
  PreparedSessionLaunch nul = shell_running({"/bin/true", std::string("a\0b", 3)});
  // The NUL byte is still refused with `default_prog` set, so arguments are checked even on a
  // default-program launch.
  nul.default_prog = true;
  PreparedSessionLaunch empty_program = shell_running({""});
  PreparedSessionLaunch bad_token = shell_running({"/bin/true"});
  bad_token.provider = ProviderSessionBindingSnapshot{};
  bad_token.provider->token = "not-a-uuid";
  // The '=' in a variable name would also be refused, but the token check has to come first.
  bad_token.env = {{"A=B", "x"}};
  PreparedSessionLaunch with_provider = shell_running({"/bin/true"});
  with_provider.provider = ProviderSessionBindingSnapshot{};
  with_provider.provider->token = uuid_v4();
  with_provider.provider->binary_path = "/bin/true";
  with_provider.provider->config_dir = "/cfg";
  with_provider.provider->cwd = sb.project();
  with_provider.provider->origin = UntrackedOrigin{"x"};
  // The token and fields are valid, but the target is a shell. That refusal must come before the
  // one for the empty variable name.
  with_provider.env = {{"", "x"}};
  PreparedSessionLaunch bad_env = shell_running({"/bin/true"});
  bad_env.env = {{"A=B", "x"}};

  struct SessionCreateCase {
    std::string name;
    SessionSpec spec;
    PreparedSessionLaunch launch;
    std::string refusal;
  };
  const SessionCreateCase cases[] = {
      {"relative directory", relative, too_many, "session directory must be an existing absolute path"},
      {"a process to wait for", waits, too_many, "Prepared launches must be daemon-owned from the beginning"},
      {"too many arguments", shell, too_many, "Prepared launch exceeds its size limit"},
      {"a NUL byte", shell, nul, "Invalid launch argument"},
      {"an empty program", shell, empty_program, "Invalid prepared command"},
      {"a bad token", shell, bad_token, "Invalid provider binding token"},
      {"a shell with a provider", shell, with_provider, "Prepared launch is missing its provider identity"},
      {"a variable named with =", shell, bad_env, "Invalid launch environment"},
  };
  // Every case must be refused with its exact message; the case name is printed on failure.
  for (const SessionCreateCase& c : cases) {
    auto refused = daemon_create_prepared_handler(*registry, c.spec, c.launch);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), c.refusal) << c.name;
  }
  // No refusal may leave a registry entry or a record file behind.
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(sb.records_dir()));

  // A valid launch while the daemon shuts down leaves nothing behind either.
  registry->closed() = true;
  // Even a launch that breaks no rule is refused once `closed()` is set.
  auto closing = daemon_create_prepared_handler(*registry, shell, shell_running({"/bin/true"}));
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().to_string(), "daemon is shutting down");
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(sb.records_dir()));
}

// With PATH naming only a directory under the sandbox root, and with QUILLHART_KIMI_BIN and SHELL
// unset, kimi cannot be found. The refusal must leave the registry empty.
TEST_F(Creation, AnAgentThatIsNotInstalledIsRefusedBeforeAnythingIsTaken) {
  test::ScopedEnv no_path("PATH", (sb.root() / "empty").string());
  test::ScopedEnv no_bin("QUILLHART_KIMI_BIN", std::nullopt);
  test::ScopedEnv no_shell("SHELL", std::nullopt);
  auto refused = daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Kimi)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "kimi is not installed");
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(Creation, ADirectoryThatIsAFileIsRefused) {
  const auto file = sb.root() / "file";
  std::ofstream(file) << "x";
  // A regular file, a path that does not exist, and an empty path all get the same refusal.
  for (const auto& cwd : {file, sb.root() / "missing", std::filesystem::path()}) {
    auto refused = daemon_create_handler(*registry, sb.spec(TerminalTarget::shell(), true, cwd));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "session directory must be an existing absolute path");
  }
}

TEST_F(Creation, ThePreviousProcessIsWaitedForAndZeroNamesNone) {
  // A process that ends after two seconds, reaped at once by a thread here.
  ChildCommand sleeper("/bin/sleep");
  // A null stdin keeps the sleeper off this test's input.
  sleeper.arg("2").stdin_mode(Stdio::Null);
  auto child = sleeper.spawn();
  ASSERT_TRUE(child.ok());
  const auto pid = static_cast<uint32_t>(child->pid());
  // Without this reaper, the ended sleeper would stay a zombie of the test process and its pid
  // would still be taken.
  std::thread reaper([&] { (void)child->wait(); });
  SessionSpec spec = sb.spec(TerminalTarget::shell());
  spec.after_pid = pid;
  // The default shell launch uses /bin/sh, so the program is known.
  test::ScopedEnv shell("SHELL", "/bin/sh");
  // The handler is told to wait for the sleeper; the sleeper must be gone once the reaper is
  // joined.
  auto created = daemon_create_handler(*registry, spec);
  reaper.join();
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_FALSE(process_exists(pid));

  // Zero is no process: a probe of it would reach our own process group.
  spec.after_pid = 0;
  auto zero = daemon_create_handler(*registry, spec);
  ASSERT_TRUE(zero.ok()) << zero.error().to_string();
  // With a zero timeout, zero must still succeed at once.
  EXPECT_TRUE(wait_for_previous_process(0, 0ms).ok());
  // Both default-shell sessions keep running interactive shells, so they are stopped before the
  // test ends.
  for (const auto& s : registry->sessions()) session_mark_stopped(*s);
}

TEST_F(Creation, AProcessThatOutlivesTheWaitRefusesTheStart) {
  // This test's own process outlives the 300 ms wait, so the wait must end in a refusal.
  auto refused = wait_for_previous_process(static_cast<uint32_t>(::getpid()), 300ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Previous session process is still running; refusing to start a duplicate writer");
}

}  // namespace
}  // namespace qh
