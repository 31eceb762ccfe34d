// Sessions launched on real pseudo-terminals: exit codes, failed launches,
// the terminal's size and environment, input, resizing and stopping.

#include "daemon/sessions/session_lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "core/random.h"
#include "core/text.h"
#include "daemon/sessions/binding_made.h"
#include "daemon/sessions/launch_preparation.h"
#include "daemon/sessions/session_create.h"
#include "daemon/sessions/session_output.h"
#include "daemon/sessions/session_record.h"
#include "process_group/process_probe.h"
#include "support/pty_sessions.h"
#include "support/temp_dir.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Builds sessions through the daemon's real handlers and reads their state, their events and their
// stored records.
class SessionLifecycle : public ::testing::Test {
 protected:
  // A shell-target session running `argv` (an empty argv: the default shell).
  std::shared_ptr<DaemonSession> create_shell(std::vector<std::string> argv, std::optional<SessionSpec> spec = {}) {
    PreparedSessionLaunch launch = shell_launch_build();
    // An empty argv leaves the default shell program as built.
    if (!argv.empty()) {
      launch.default_prog = false;
      launch.argv = std::move(argv);
    }
    // The handler's result goes through `test::created_session` with the same registry.
    return test::created_session(
        *registry, daemon_create_prepared_handler(*registry, spec.value_or(sb.spec(TerminalTarget::shell())), launch));
  }

  std::shared_ptr<DaemonSession> create_claude() {
    // Uses the unprepared handler, so the daemon resolves the Claude launch itself.
    return test::created_session(*registry,
                                 daemon_create_handler(*registry, sb.spec(TerminalTarget::of(AgentKind::Claude))));
  }

  SessionState state_of(DaemonSession& s) { return session_info_snapshot(s).state; }

  // Stops the session with a client attached, which hears of the stop at
  // once, without a code.
  void stop_with_a_client(DaemonSession& s) {
    // Subscribing from sequence 0 must still give a receiver, because the session has not ended
    // yet.
    auto sub = session_subscribe(s, 0);
    ASSERT_TRUE(sub.receiver.has_value());
    test::EventCollector events(std::move(*sub.receiver));
    session_mark_stopped(s);
    auto exited = events.wait_exited();
    ASSERT_TRUE(exited.has_value());
    // A stop carries no exit code, unlike a child's own exit.
    EXPECT_EQ(exited->code, std::nullopt);
  }

  SessionRecord stored_record(DaemonSession& s) {
    auto text = test::read_all(sb.records_dir() / (s.id() + ".json"));
    // On a parse failure the test is marked failed and an empty record is returned. A caller
    // polling in `wait_for` then simply tries again.
    auto record = session_record_parse(text);
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    return record.ok() ? *record : SessionRecord{};
  }

  test::SessionSandbox sb;
  // Declared after `sb` because its initializer uses the sandbox.
  std::shared_ptr<SessionRegistry> registry = sb.load_registry();
};

// The code the session's clients are told at its end, however early they
// attached.
std::optional<uint32_t> told_code(DaemonSession& s) {
  auto sub = session_subscribe(s, 0);
  // When the subscription gives no receiver, it carries the exit code itself, and that code is
  // returned.
  if (!sub.receiver) return sub.exit_code;
  test::EventCollector events(std::move(*sub.receiver));
  auto exited = events.wait_exited();
  EXPECT_TRUE(exited.has_value());
  return exited ? exited->code : std::nullopt;
}

TEST_F(SessionLifecycle, ExitStatusAndDeathBySignalGiveTheirCodes) {
  struct SessionLifecycleCase {
    std::string script;
    uint32_t code;
  };
  // A normal exit keeps its status (3), while death by SIGKILL or SIGTERM is reported as code 1,
  // not as the signal number.
  for (const SessionLifecycleCase& c : {SessionLifecycleCase{"printf done; exit 3", 3}, SessionLifecycleCase{"kill -9 $$", 1}, SessionLifecycleCase{"kill -TERM $$", 1}}) {
    auto s = create_shell({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(s);
    EXPECT_EQ(told_code(*s), c.code) << c.script;
    ASSERT_TRUE(test::wait_for_session_end(*s));
    EXPECT_EQ(state_of(*s), SessionState::exited(c.code)) << c.script;
    // The stored record can lag behind the in-memory state, so it is polled until it shows the
    // same exit.
    ASSERT_TRUE(test::wait_for([&] { return stored_record(*s).info.state == SessionState::exited(c.code); }));
    const SessionRecord record = stored_record(*s);
    // An ended record keeps both its end time and the pid the child had.
    EXPECT_TRUE(record.ended_at.has_value());
    EXPECT_TRUE(record.info.pid.has_value());
  }
}

TEST_F(SessionLifecycle, AProgramThatCannotStartFailsTheLaunchWithItsLine) {
  auto s = create_shell({"qh-no-such-program-anywhere"});
  ASSERT_TRUE(s);
  // Clients of a failed launch hear the end with no code.
  EXPECT_EQ(told_code(*s), std::nullopt);
  ASSERT_TRUE(test::wait_for_session_end(*s));
  const SessionState state = state_of(*s);
  ASSERT_EQ(state.kind, SessionState::Kind::Failed);
  EXPECT_TRUE(state.message.starts_with("could not launch terminal: ")) << state.message;
  // The ring holds only the daemon's failure line, wrapped in CR LF pairs and built from the
  // state's own message.
  EXPECT_EQ(test::session_output_text(*s), "\r\n[quillhart daemon] launch failed: " + state.message + "\r\n");
  EXPECT_FALSE(session_info_snapshot(*s).pid.has_value());
  ASSERT_TRUE(test::wait_for([&] { return stored_record(*s).info.state == state; }));
  // The pid stays unset in memory and on disk, because no child ever ran.
  EXPECT_FALSE(stored_record(*s).info.pid.has_value());
}

TEST_F(SessionLifecycle, ADirectoryRemovedBeforeTheLaunchFailsIt) {
  const auto gone = sb.root() / "gone";
  std::filesystem::create_directories(gone);
  // The session is built and recorded by hand so that its directory can be removed between
  // creation and launch.
  auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::shell(), true, gone), kOutputRingCapacity, std::nullopt,
                         sb.records_dir());
  std::filesystem::create_directories(sb.records_dir());
  ASSERT_TRUE(session_write_record(*s).ok());
  std::filesystem::remove(gone);
  // The launch runs on this thread, so its outcome is checked right after the call returns.
  session_launch_thread(session_command_from_launch(TerminalTarget::shell(), shell_launch_build()), s);
  EXPECT_EQ(state_of(*s), SessionState::failed("workspace is no longer a valid absolute directory"));
  EXPECT_EQ(test::session_output_text(*s),
            "\r\n[quillhart daemon] launch failed: workspace is no longer a valid absolute directory\r\n");
  EXPECT_EQ(stored_record(*s).info.state, state_of(*s));
}

TEST_F(SessionLifecycle, ATinyTerminalIsOpenedAtItsFloorAndTheSpecKeepsItsSize) {
  SessionSpec spec = sb.spec(TerminalTarget::shell());
  spec.cols = 10;
  spec.rows = 5;
  // `stty size` prints rows and then columns.
  auto s = create_shell({"/bin/sh", "-c", "stty size"}, spec);
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::wait_for_session_end(*s));
  // A 10×5 request opens a 40×12 terminal ("12 40"), while the stored spec still says 10 and 5.
  EXPECT_EQ(test::session_output_text(*s), "12 40\r\n");
  EXPECT_EQ(stored_record(*s).spec.cols, 10);
  EXPECT_EQ(stored_record(*s).spec.rows, 5);
}

TEST_F(SessionLifecycle, AnAgentSeesItsSessionVariables) {
  auto s = create_claude();
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::wait_for_session_output(*s, "ready"));
  const std::string out = test::session_output_text(*s);
  for (const char* line : {"env QUILLHART_ACTIVE=1", "env QUILLHART_AGENT=claude", "env QUILLHART_DAEMON=1",
                           "env QUILLHART_DESKTOP=1", "env QUILLHART_SESSION_KIND=agent"}) {
    // Each variable must appear as a whole line ending in CR LF, as the terminal writes it.
    EXPECT_NE(out.find(std::string(line) + "\r\n"), std::string::npos) << line << " in " << out;
  }
  EXPECT_NE(out.find("cwd " + sb.project().string()), std::string::npos) << out;
  session_mark_stopped(*s);
}

TEST_F(SessionLifecycle, TheDefaultShellRunsWithoutTheAgentVariable) {
  // A daemon started from inside an agent session carries its variable.
  test::ScopedEnv agent("QUILLHART_AGENT", "codex");
  // SHELL is set so the default shell is a known /bin/sh.
  test::ScopedEnv shell("SHELL", "/bin/sh");
  auto info = daemon_create_handler(*registry, sb.spec(TerminalTarget::shell()));
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  auto s = registry->find(info->id);
  // `${QUILLHART_AGENT-none}` prints "none" only when the variable is unset. An empty value would
  // print nothing, so the shell's environment must lack the variable entirely.
  test::type_line(*s, "echo \"[$TERM $COLORTERM ${QUILLHART_AGENT-none} $QUILLHART_SESSION_KIND $QUILLHART_DAEMON]\"");
  EXPECT_TRUE(test::wait_for_session_output(*s, "[xterm-256color truecolor none shell 1]"))
      << test::session_output_text(*s);
  test::type_line(*s, "exit 4");
  EXPECT_EQ(told_code(*s), 4u);
}

TEST_F(SessionLifecycle, InputReachesTheChildAndResizingKeepsTheFloor) {
  // The script reports the terminal size after the first and second input lines, then exits with 7
  // after the third.
  auto s = create_shell({"/bin/sh", "-c", "read a; stty size; read b; stty size; read c; exit 7"});
  ASSERT_TRUE(s);
  // Resizing is refused unless the session is running, so the test waits for that first.
  ASSERT_TRUE(test::wait_for([&] { return state_of(*s).kind == SessionState::Kind::Running; }));
  ASSERT_TRUE(session_resize(*s, 100, 30).ok());
  test::type_line(*s, "one");
  ASSERT_TRUE(test::wait_for_session_output(*s, "30 100\r\n"));
  // A 20×3 resize is raised to the 40×12 floor, so `stty` reports "12 40".
  ASSERT_TRUE(session_resize(*s, 20, 3).ok());
  test::type_line(*s, "two");
  ASSERT_TRUE(test::wait_for_session_output(*s, "12 40\r\n"));
  test::type_line(*s, "three");
  EXPECT_EQ(told_code(*s), 7u);
  ASSERT_TRUE(test::wait_for_session_end(*s));
  // Once the child has ended, input is refused, not dropped silently.
  auto refused = session_write_input(*s, "late\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "session is not running");
  // The stop after the end drops what is left of the terminal.
  session_mark_stopped(*s);
  auto no_terminal = session_resize(*s, 80, 24);
  ASSERT_FALSE(no_terminal.ok());
  EXPECT_EQ(no_terminal.error().message(), "session is not running");
  // A stop after the end does not change the state: it stays exited with 7.
  EXPECT_EQ(state_of(*s), SessionState::exited(7));
}

TEST_F(SessionLifecycle, StoppingAPendingSessionTellsItsClientsAndNothingStarts) {
  std::filesystem::create_directories(sb.records_dir());
  // A Claude binding baseline is made from a hand-built install so that the pending session has a
  // binding to close.
  auto install = AgentInstall{"/bin/true", "1", sb.claude_store(), "env"};
  auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Claude)), kOutputRingCapacity,
                         provider_binding_baseline(AgentKind::Claude, install, sb.project()), sb.records_dir());
  stop_with_a_client(*s);
  const SessionInfo info = session_info_snapshot(*s);
  EXPECT_EQ(info.state, SessionState::stopped());
  // Stopping a session that never launched still closes its binding.
  ASSERT_TRUE(session_binding_snapshot(*s)->closed_at.has_value());

  // The launch thread, when it gets its turn, gives up without a word.
  ChildCommand command("/bin/sh");
  command.arg("-c").arg("echo started");
  // A stop that came first wins: the launch then leaves no pid, no output, and a stored state of
  // stopped.
  session_launch_thread(command, s);
  EXPECT_EQ(state_of(*s), SessionState::stopped());
  EXPECT_FALSE(session_info_snapshot(*s).pid.has_value());
  EXPECT_EQ(test::session_output_text(*s), "");
  EXPECT_EQ(stored_record(*s).info.state, SessionState::stopped());
}

TEST_F(SessionLifecycle, StoppingARunningSessionEndsItsChildEvenWhenItIgnoresHangUp) {
  for (const bool ignore_hup : {false, true}) {
    if (ignore_hup) sb.standin_setting("STANDIN_IGNORE_HUP", "1");
    auto s = create_claude();
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::wait_for_session_output(*s, "ready"));
    // The pid is read after "ready", when the child is certainly running.
    const uint32_t pid = *session_info_snapshot(*s).pid;
    stop_with_a_client(*s);
    EXPECT_EQ(state_of(*s), SessionState::stopped());
    // The child is gone and reaped; the reader's end only refreshes the
    // times, so the session stays stopped.
    EXPECT_TRUE(test::wait_for([&] { return !process_exists(pid); }));
    ASSERT_TRUE(test::wait_for([&] { return session_binding_snapshot(*s)->closed_at.has_value(); }));
    EXPECT_EQ(state_of(*s), SessionState::stopped());
    // The stored binding may lag, so the record is polled until it shows the close too.
    ASSERT_TRUE(test::wait_for([&] { return stored_record(*s).binding->closed_at.has_value(); }));
    EXPECT_EQ(stored_record(*s).info.state, SessionState::stopped());
  }
}

// The program's process id is recorded before the program runs; when that
// record cannot be saved, the launch fails and the program never starts.
TEST_F(SessionLifecycle, ARecordThatCannotBeSavedFailsTheLaunchBeforeItsProgramRuns) {
  std::filesystem::create_directories(sb.records_dir());
  auto install = AgentInstall{"/bin/true", "1", sb.claude_store(), "env"};
  auto s = session_build(uuid_v4(), sb.spec(TerminalTarget::of(AgentKind::Claude)), kOutputRingCapacity,
                         provider_binding_baseline(AgentKind::Claude, install, sb.project()), sb.records_dir());
  ASSERT_TRUE(session_write_record(*s).ok());
  // The subscription is made before the launch, so the failure's exit event is heard.
  auto sub = session_subscribe(*s, 0);
  test::EventCollector events(std::move(*sub.receiver));
  // A file stands where the records directory was.
  const auto aside = sb.root() / "records-aside";
  std::filesystem::rename(sb.records_dir(), aside);
  // A regular file at the records path makes any record write fail.
  std::ofstream(sb.records_dir()) << "in the way";
  const auto marker = sb.root() / "ran";
  ChildCommand command("/bin/sh");
  // The marker file shows whether the program ever ran.
  command.arg("-c").arg("touch '" + marker.string() + "'");
  session_launch_thread(command, s);
  std::filesystem::remove(sb.records_dir());
  // The real records directory is put back as soon as the launch call has returned.
  std::filesystem::rename(aside, sb.records_dir());

  const SessionInfo info = session_info_snapshot(*s);
  ASSERT_EQ(info.state.kind, SessionState::Kind::Failed);
  EXPECT_TRUE(info.state.message.starts_with("could not launch terminal: could not persist daemon session record"))
      << info.state.message;
  EXPECT_FALSE(info.pid.has_value());
  auto exited = events.wait_exited();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->code, std::nullopt);
  EXPECT_TRUE(session_binding_snapshot(*s)->closed_at.has_value());
  // WNOHANG makes this return 0 while any child is still unreaped, so -1 means this process has no
  // child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the held-back child was reaped
  // No marker means the program itself never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace qh
